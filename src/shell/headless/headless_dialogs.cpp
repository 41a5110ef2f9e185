/*
 * Scripts dialog answers for tests. Each call is first recorded, then either takes the oldest
 * queued answer and runs its callback on the calling thread, or parks the callback until the test
 * answers it. Yes/no questions and file requests have separate queues, all under one mutex.
 */
#include "shell/headless/headless_dialogs.hpp"

namespace sorvi::shell {

// Answers are delivered outside the lock: a callback may ask again.

void FakeDialogs::ask(YesNoQuestion question, std::function<void(bool yes)> answer) {
    std::optional<bool> queued;
    {
        std::lock_guard lock(mutex_);
        questions_.push_back(std::move(question));
        // Queued answers are used up in order: after queue_yes_no(true) and queue_yes_no(false),
        // the first ask gets true, the second false, and a third is parked.
        if (yes_no_.empty()) {
            pending_questions_.push_back(std::move(answer));
            return;
        }
        queued = yes_no_.front();
        yes_no_.pop_front();
    }
    answer(*queued);
}

void FakeDialogs::open_file(OpenFileRequest request, std::function<void(OpenFileAnswer)> answer) {
    std::optional<OpenFileAnswer> queued;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        if (open_files_.empty()) {
            pending_open_files_.push_back(std::move(answer));
            return;
        }
        queued.emplace(std::move(open_files_.front()));
        open_files_.pop_front();
    }
    answer(std::move(*queued));
}

// Serves later calls only; a question already parked stays open until answer_pending_question.
void FakeDialogs::queue_yes_no(bool yes) {
    std::lock_guard lock(mutex_);
    yes_no_.push_back(yes);
}

void FakeDialogs::queue_open_file(OpenFileAnswer answer) {
    std::lock_guard lock(mutex_);
    open_files_.push_back(std::move(answer));
}

bool FakeDialogs::answer_pending_question(bool yes) {
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(mutex_);
        if (pending_questions_.empty()) return false;
        // The callback is moved out and its entry removed before it runs, so it is called once
        // even if it asks or answers another question.
        answer = std::move(pending_questions_.front());
        pending_questions_.pop_front();
    }
    answer(yes);
    return true;
}

bool FakeDialogs::answer_pending_open_file(OpenFileAnswer result) {
    std::function<void(OpenFileAnswer)> answer;
    {
        std::lock_guard lock(mutex_);
        if (pending_open_files_.empty()) return false;
        answer = std::move(pending_open_files_.front());
        pending_open_files_.pop_front();
    }
    answer(std::move(result));
    return true;
}

std::vector<YesNoQuestion> FakeDialogs::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

std::vector<OpenFileRequest> FakeDialogs::open_file_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace sorvi::shell

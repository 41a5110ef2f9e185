#pragma once
// A double of the shell's dialogs: it records every question and request and answers with what
// the test queued (the user's click), or keeps the call open until the test answers it.
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/file_facilities.hpp"

namespace sorvi::shell {

class FakeDialogs final : public ShellDialogs {
public:
    void ask(YesNoQuestion question, std::function<void(bool yes)> answer) override;
    void open_file(OpenFileRequest request, std::function<void(OpenFileAnswer)> answer) override;

    // Answers queued for the next calls; with none queued a call waits for answer_pending_*.
    void queue_yes_no(bool yes);
    void queue_open_file(OpenFileAnswer answer);
    // Answers the oldest call still open; false when none is open.
    bool answer_pending_question(bool yes);
    bool answer_pending_open_file(OpenFileAnswer answer);

    std::vector<YesNoQuestion> questions() const;
    std::vector<OpenFileRequest> open_file_requests() const;

private:
    mutable std::mutex mutex_;
    std::deque<bool> yes_no_;
    std::deque<OpenFileAnswer> open_files_;
    std::deque<std::function<void(bool)>> pending_questions_;
    std::deque<std::function<void(OpenFileAnswer)>> pending_open_files_;
    std::vector<YesNoQuestion> questions_;
    std::vector<OpenFileRequest> requests_;
};

}  // namespace sorvi::shell

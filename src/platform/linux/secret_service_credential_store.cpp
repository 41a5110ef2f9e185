/*
 * Stores, looks up and clears secrets through libsecret's asynchronous calls while giving its
 * callers plain blocking methods. Each public operation takes the mutex, then hands run_call one
 * lambda that starts the request and one that turns the finished result into a Status or Result.
 * run_call drives a private main context until on_finished has filled in the PendingCall; a timer
 * on that same context cancels a request that takes too long.
 */
#include "platform/linux/secret_service_credential_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include <fmt/format.h>

namespace sorvi::platform {

namespace {

// Owns a GError and frees it.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    // GLib expects the target to be null before a call that may set it, so use a fresh holder for
    // each finish call.
    GError** out() { return &error; }
};

// Lives on run_call's stack. A null result means the request is still running, and that is what
// the loop there tests.
struct PendingCall {
    GAsyncResult* result = nullptr;
    bool timed_out = false;
};

// The caller's reference need not outlast this callback, so one is taken here; run_call drops it
// after finish.
void on_finished(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

struct TimeoutData {
    GCancellable* cancellable;
    PendingCall* call;
};

// Cancelling does not end the wait by itself: the loop runs on until libsecret reports the
// cancelled call through on_finished, so nothing still points at run_call's locals when it
// returns.
gboolean on_timeout(gpointer data) {
    auto* t = static_cast<TimeoutData*>(data);
    t->call->timed_out = true;
    g_cancellable_cancel(t->cancellable);
    return G_SOURCE_REMOVE;
}

// Runs one asynchronous libsecret call on a main context of this call's own, cancelling it
// when the time-out passes, and hands the finished result to `finish`.
template <typename Start, typename Finish>
auto run_call(std::chrono::milliseconds timeout, Start start, Finish finish) {
    GMainContext* context = g_main_context_new();
    // Must come before start: the callback is delivered to the context that was the thread's
    // default when the request began.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    PendingCall call;
    TimeoutData timeout_data{cancellable, &call};

    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer, on_timeout, &timeout_data, nullptr);
    g_source_attach(timer, context);

    // Each iteration of the loop below blocks until a source is ready, so waiting costs no
    // processor time.
    start(cancellable, &call);
    while (!call.result) g_main_context_iteration(context, TRUE);

    g_source_destroy(timer);
    g_source_unref(timer);
    auto outcome = finish(call.result, call.timed_out);
    g_object_unref(call.result);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome;
}

// The time-out is tested first because the error is then merely the cancellation's own message.
std::string failure_text(const GError* error, bool timed_out, std::chrono::milliseconds timeout) {
    if (timed_out) return fmt::format("Secret Service did not answer within {} ms", timeout.count());
    return fmt::format("Secret Service unavailable: {}", error ? error->message : "unknown error");
}

}  // namespace

struct SecretServiceCredentialStore::Impl {
    SecretServiceOptions options;
    SecretSchema schema{};
    std::mutex mutex;  // one call at a time
};

SecretServiceCredentialStore::SecretServiceCredentialStore(SecretServiceOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // The schema borrows this string, so options must stay unchanged for as long as Impl lives.
    impl_->schema.name = impl_->options.schema_name.c_str();
    impl_->schema.flags = SECRET_SCHEMA_NONE;
    impl_->schema.attributes[0] = {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    impl_->schema.attributes[1] = {nullptr, SecretSchemaAttributeType(0)};
}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

Status SecretServiceCredentialStore::save(const std::string& provider_id, const std::string& secret) {
    std::lock_guard lock(impl_->mutex);
    const auto label = fmt::format("Sorvi API key ({})", provider_id);
    const auto timeout = impl_->options.timeout;
    return run_call(
        timeout,
        [&](GCancellable* cancellable, PendingCall* call) {
            // Storing under the same attributes replaces the earlier item. The label is only for
            // display: id "abc" gives "Sorvi API key (abc)".
            secret_password_store(&impl_->schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                  cancellable, on_finished, call, "provider", provider_id.c_str(), nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) -> Status {
            ErrorHolder error;
            if (!secret_password_store_finish(result, error.out()) || error.error)
                return err(failure_text(error.error, timed_out, timeout));
            return {};
        });
}

Result<std::optional<std::string>> SecretServiceCredentialStore::read(const std::string& provider_id) {
    std::lock_guard lock(impl_->mutex);
    const auto timeout = impl_->options.timeout;
    return run_call(
        timeout,
        [&](GCancellable* cancellable, PendingCall* call) {
            secret_password_lookup(&impl_->schema, cancellable, on_finished, call, "provider", provider_id.c_str(),
                                   nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) -> Result<std::optional<std::string>> {
            ErrorHolder error;
            gchar* secret = secret_password_lookup_finish(result, error.out());
            // Checked before the null test, since a failed lookup also returns null; null without
            // an error means no item is stored.
            if (error.error) {
                if (secret) secret_password_free(secret);
                return err(failure_text(error.error, timed_out, timeout));
            }
            if (!secret) return std::optional<std::string>{};
            std::optional<std::string> value{std::string(secret)};
            secret_password_free(secret);  // wipes the copy libsecret made
            return value;
        });
}

Status SecretServiceCredentialStore::remove(const std::string& provider_id) {
    std::lock_guard lock(impl_->mutex);
    const auto timeout = impl_->options.timeout;
    return run_call(
        timeout,
        [&](GCancellable* cancellable, PendingCall* call) {
            secret_password_clear(&impl_->schema, cancellable, on_finished, call, "provider", provider_id.c_str(),
                                  nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) -> Status {
            ErrorHolder error;
            // FALSE without an error means there was no item, which is what removal wants.
            secret_password_clear_finish(result, error.out());
            // After a time-out the item may already be gone, although an error is returned.
            if (error.error) return err(failure_text(error.error, timed_out, timeout));
            return {};
        });
}

}  // namespace sorvi::platform

/*
 * Holds the toolkit-independent part of the shell: one-shot replies, release of managed state,
 * events, plugins and routing of page calls. Window lookup and page delivery go through virtual
 * methods of the concrete shell. Listeners, plugins and the invoke handler each have their own
 * mutex and are copied out under it before a callback runs, so a callback can call back into the
 * handle without deadlock.
 */
#include "shell/app_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.hpp"

namespace sorvi::shell {

namespace {
constexpr std::string_view kAppShellTarget = "sorvi_app_lib::shell";
}

InvokeResolver::InvokeResolver(Deliver deliver) : slot_(std::make_shared<Slot>()) {
    slot_->deliver = std::move(deliver);
}

void InvokeResolver::resolve(Json value) const {
    // The exchange claims the slot atomically: of two racing threads, one reads false and
    // delivers, the other reads true and returns. A default-constructed resolver has no slot and
    // drops the reply.
    if (!slot_ || slot_->used.exchange(true)) return;
    if (slot_->deliver) slot_->deliver(true, std::move(value));
}

void InvokeResolver::reject(std::string error) const {
    if (!slot_ || slot_->used.exchange(true)) return;
    if (slot_->deliver) slot_->deliver(false, Json(std::move(error)));
}

bool InvokeResolver::replied() const { return slot_ && slot_->used.load(); }

void AppHandle::missing_state(const char* type_name) {
    log::error(kAppShellTarget, "state not managed for type {}", type_name);
    std::fprintf(stderr, "state not managed for type %s\n", type_name);
    std::abort();
}

void AppHandle::release_managed_state() {
    // The lock is taken afresh each round, so a destructor may call state methods. With A, B and C
    // registered, C dies while A and B can still be found; a value added meanwhile is released by
    // a later round.
    for (;;) {
        std::shared_ptr<void> value;
        {
            std::lock_guard lock(state_mutex_);
            if (state_order_.empty()) break;
            auto it = state_.find(state_order_.back());
            state_order_.pop_back();
            if (it == state_.end()) continue;
            value = std::move(it->second);
            state_.erase(it);
        }
        // Destroyed outside the lock, with everything registered earlier still managed.
        value.reset();
    }
}

void AppHandle::emit(const std::string& event, const Json& payload) {
    // A snapshot in id order: a listener removed during this emit may still be called, and one
    // added during it waits for the next.
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& [id, entry] : listeners_)
            if (entry.first == event) handlers.push_back(entry.second);
    }
    // Listeners run outside the lock so they may listen, unlisten or emit themselves.
    for (auto& handler : handlers) handler(payload);
    // The empty label addresses all windows.
    deliver_to_pages("", event, payload);
}

Status AppHandle::emit_to(const std::string& window_label, const std::string& event, const Json& payload) {
    if (!get_window(window_label)) return err(fmt::format("window not found: {}", window_label));
    deliver_to_pages(window_label, event, payload);
    return {};
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const Json&)> handler) {
    std::lock_guard lock(listeners_mutex_);
    ListenerId id = next_listener_++;
    listeners_.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
}

void AppHandle::unlisten(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void AppHandle::register_plugin(Plugin plugin) {
    std::lock_guard lock(plugins_mutex_);
    plugins_.push_back(std::move(plugin));
}

std::vector<std::string> AppHandle::plugin_names() const {
    std::lock_guard lock(plugins_mutex_);
    std::vector<std::string> names;
    for (const auto& p : plugins_) names.push_back(p.name);
    return names;
}

Status AppHandle::init_plugins() {
    std::vector<Plugin> plugins;
    {
        std::lock_guard lock(plugins_mutex_);
        plugins = plugins_;
    }
    for (auto& plugin : plugins) {
        if (!plugin.init) continue;
        // The first failure stops the loop; plugins already initialised are not undone.
        if (auto status = plugin.init(*this); !status)
            return err(fmt::format("failed to initialize plugin `{}`: {}", plugin.name, status.error()));
    }
    return {};
}

void AppHandle::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(invoke_mutex_);
    invoke_handler_ = std::move(handler);
}

void AppHandle::handle_invoke(Invoke invoke) {
    InvokeHandler handler;
    {
        std::lock_guard lock(invoke_mutex_);
        handler = invoke_handler_;
    }
    // A handler returning true may reply later, from its own copy of the resolver.
    if (handler && handler(invoke)) return;
    invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
}

}  // namespace sorvi::shell

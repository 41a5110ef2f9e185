/*
 * Offers text or a saved snapshot on a GTK selection, and reads a selection back asynchronously.
 * An offer hands GTK a heap object that serves requests until GTK clears the ownership. A read
 * pairs a Pending record with a one-second timer: whichever of answer and timer comes first runs
 * the caller's callback, and the later one finds the record finished. A snapshot asks for the
 * target list, then for each target's contents, and one timer spans both stages. The records have
 * no lock and rely on running on one thread.
 */
#include "platform/linux/gtk_clipboard.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>

namespace sorvi::platform {

namespace {

// How long an owner may stay silent before it counts as holding nothing.
constexpr guint kOwnerTimeoutMs = 1000;

// The selection protocol's own targets: answered by whoever owns the clipboard, never copied.
constexpr std::array<std::string_view, 5> kMetaTargets = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                                                          "DELETE"};

std::string atom_name(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// A null display means GDK's default one. The result is null when there is no display at all,
// which each caller checks.
GtkClipboard* clipboard_of(GdkDisplay* display, Selection selection = Selection::Clipboard) {
    GdkDisplay* target = display ? display : gdk_display_get_default();
    return target ? gtk_clipboard_get_for_display(
                        target, selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD)
                  : nullptr;
}

// What we hand GTK as owner data: it lives until GTK clears our ownership.
struct Offer {
    ClipboardSnapshot contents;
    bool as_text = false;  // contents.items[0].data is text GTK converts to any text target
    // Shared with the layer, so an offer GTK still holds can go on counting after the layer is
    // gone.
    std::shared_ptr<std::atomic<std::uint64_t>> served;
};

// GTK calls this when a requester wants one target. Text goes through GTK's own conversion;
// otherwise the stored item with exactly that target name answers with its type, format and bytes.
// Without a match nothing is set and nothing is counted.
void offer_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    auto* offer = static_cast<Offer*>(data);
    if (offer->as_text) {
        const std::string& text = offer->contents.items.front().data;
        gtk_selection_data_set_text(selection, text.c_str(), static_cast<gint>(text.size()));
        ++*offer->served;
        return;
    }
    const std::string target = atom_name(gtk_selection_data_get_target(selection));
    for (const auto& item : offer->contents.items) {
        if (item.target != target) continue;
        gtk_selection_data_set(selection, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                               reinterpret_cast<const guchar*>(item.data.data()), static_cast<gint>(item.data.size()));
        ++*offer->served;
        return;
    }
}

void offer_clear(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

// Bookkeeping of one asynchronous read; finishes once, by answer or by time-out.
template <typename Value>
struct Pending {
    std::function<void(Value)> done;
    Value fallback;
    guint timer = 0;
    bool finished = false;

    void finish(Value value) {
        if (finished) return;
        finished = true;
        // Removing the source also frees the timer's reference to this record, so the caller must
        // hold one of its own while finish runs.
        if (timer) g_source_remove(timer);
        timer = 0;
        // Moved out first, so whatever the callback captured is freed when finish returns, even if
        // a late answer still holds the record.
        auto callback = std::move(done);
        callback(std::move(value));
    }
};

template <typename Value>
using PendingRef = std::shared_ptr<Pending<Value>>;

template <typename Value>
void start_timer(const PendingRef<Value>& pending) {
    // The source owns a heap copy of the reference, which the last argument deletes however the
    // source ends, by firing or by removal.
    pending->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kOwnerTimeoutMs,
        [](gpointer data) -> gboolean {
            auto& ref = *static_cast<PendingRef<Value>*>(data);
            ref->timer = 0;  // this source ends with the return below
            ref->finish(ref->fallback);
            return G_SOURCE_REMOVE;
        },
        new PendingRef<Value>(pending), [](gpointer data) { delete static_cast<PendingRef<Value>*>(data); });
}

// Shared by the content requests of one snapshot. The answers run parallel to the targets, so the
// result keeps the owner's order whatever order they arrive in; outstanding reaches zero with the
// last answer, refusals included.
struct SnapshotState {
    std::vector<std::string> targets;
    std::vector<std::optional<ClipboardItem>> answers;
    std::size_t outstanding = 0;
};

}  // namespace

GtkClipboardLayer::GtkClipboardLayer(GdkDisplay* display) : display_(display) {}

void GtkClipboardLayer::read_text(std::function<void(Result<std::string>)> done) {
    GtkClipboard* clipboard = clipboard_of(display_);
    if (!clipboard) {
        done(err("no display"));
        return;
    }
    auto pending = std::make_shared<Pending<Result<std::string>>>(
        Pending<Result<std::string>>{std::move(done), err("the clipboard's owner did not answer")});
    // Started before the request, so an answer delivered during the request itself finds a timer
    // to cancel.
    start_timer(pending);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            // Takes back the reference made for this request, so it is freed on either path, also
            // when the time-out has already finished the read.
            std::unique_ptr<PendingRef<Result<std::string>>> ref(static_cast<PendingRef<Result<std::string>>*>(data));
            if (text)
                (*ref)->finish(std::string(text));
            else
                (*ref)->finish(err("the clipboard holds no text"));
        },
        new PendingRef<Result<std::string>>(pending));
}

Status GtkClipboardLayer::offer(ClipboardSnapshot contents, bool as_text, Selection selection) {
    GtkClipboard* clipboard = clipboard_of(display_, selection);
    if (!clipboard) return err("no display");
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (as_text) {
        gtk_target_list_add_text_targets(list, 0);
    } else {
        for (const auto& item : contents.items) gtk_target_list_add(list, gdk_atom_intern(item.target.c_str(), FALSE), 0, 0);
    }
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* owned = new Offer{std::move(contents), as_text, served_};
    const gboolean taken = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), offer_get,
                                                       offer_clear, owned);
    gtk_target_table_free(table, count);
    // GTK frees the Offer through offer_clear only when the call succeeded; after a refusal it is
    // still ours to delete.
    if (!taken) {
        delete owned;
        return err("the clipboard could not be taken");
    }
    // Every target may go to a clipboard manager at exit (keep_after_exit).
    if (selection == Selection::Clipboard) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

Status GtkClipboardLayer::write_text(const std::string& text, Selection selection) {
    ClipboardSnapshot contents;
    // This one item is what offer_get reads with front(); as the offer is made as text, its target
    // and type names are not used.
    contents.items.push_back(ClipboardItem{"UTF8_STRING", "UTF8_STRING", 8, text});
    return offer(std::move(contents), true, selection);
}

Status GtkClipboardLayer::restore(const ClipboardSnapshot& snapshot, Selection selection) {
    // Refused before the selection is touched, so the present owner keeps it.
    if (snapshot.empty()) return err("nothing to restore");
    return offer(snapshot, false, selection);
}

void GtkClipboardLayer::keep_after_exit() {
    // Without a manager GTK returns at once; with one it waits (a few seconds at most) until the
    // manager has fetched and taken over the contents. Only an owner that called
    // gtk_clipboard_set_can_store hands anything over.
    if (GtkClipboard* clipboard = clipboard_of(display_)) gtk_clipboard_store(clipboard);
}

void GtkClipboardLayer::snapshot(Selection selection, std::function<void(ClipboardSnapshot)> done) {
    GtkClipboard* clipboard = clipboard_of(display_, selection);
    if (!clipboard) {
        done({});
        return;
    }
    auto pending = std::make_shared<Pending<ClipboardSnapshot>>(Pending<ClipboardSnapshot>{std::move(done), {}});
    start_timer(pending);
    struct Request {
        PendingRef<ClipboardSnapshot> pending;
        std::shared_ptr<SnapshotState> state;
        std::size_t index = 0;
    };
    gtk_clipboard_request_targets(
        clipboard,
        [](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            // After the time-out the caller already has its empty snapshot, so the contents are
            // not asked for.
            if (request->pending->finished) return;
            auto state = std::make_shared<SnapshotState>();
            for (gint i = 0; atoms && i < count; ++i) {
                std::string name = atom_name(atoms[i]);
                // Drops the protocol's own targets and repeats: TARGETS, UTF8_STRING, image/png,
                // UTF8_STRING leaves two to ask for.
                if (name.empty() || std::find(kMetaTargets.begin(), kMetaTargets.end(), name) != kMetaTargets.end() ||
                    std::find(state->targets.begin(), state->targets.end(), name) != state->targets.end())
                    continue;
                state->targets.push_back(std::move(name));
            }
            if (state->targets.empty()) {
                request->pending->finish({});
                return;
            }
            state->answers.resize(state->targets.size());
            // Set in full before the first request, because an answer may come while the loop
            // still runs; counting up request by request could reach zero early and deliver a
            // partial snapshot.
            state->outstanding = state->targets.size();
            for (std::size_t i = 0; i < state->targets.size(); ++i) {
                gtk_clipboard_request_contents(
                    clipboard, gdk_atom_intern(state->targets[i].c_str(), FALSE),
                    [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
                        std::unique_ptr<Request> answer(static_cast<Request*>(data));
                        auto& st = *answer->state;
                        // A negative length means no data for this target, and its slot stays
                        // empty. Zero is a valid answer, kept as an item with empty data.
                        const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
                        if (length >= 0) {
                            const guchar* bytes = gtk_selection_data_get_data(selection);
                            st.answers[answer->index] = ClipboardItem{
                                st.targets[answer->index], atom_name(gtk_selection_data_get_data_type(selection)),
                                gtk_selection_data_get_format(selection),
                                std::string(reinterpret_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(length) : 0)};
                        }
                        // After a time-out the late answers still count down and free their
                        // requests, but deliver nothing.
                        if (--st.outstanding == 0 && !answer->pending->finished) {
                            ClipboardSnapshot result;
                            for (auto& item : st.answers)
                                if (item) result.items.push_back(*item);
                            answer->pending->finish(std::move(result));
                        }
                    },
                    new Request{request->pending, state, i});
            }
            // Answers that arrive before the time-out complete the snapshot above; the time-out
            // itself gives "nothing", as the owner stopped answering midway.
        },
        new Request{pending, nullptr, 0});
}

}  // namespace sorvi::platform

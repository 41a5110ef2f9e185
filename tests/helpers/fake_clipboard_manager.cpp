// A clipboard manager for tests: it owns CLIPBOARD_MANAGER on $DISPLAY and, when an application
// that is about to exit asks it to save the clipboard (SAVE_TARGETS), fetches every target the
// clipboard's owner offers and takes the clipboard over, serving those bytes from then on. This
// is what a desktop's clipboard manager does; nothing else of one (no history, no polling).
// Prints "READY" once it owns the manager selection, then "SAVED <n targets>" after each save.
// Contents of the incremental kind (INCR, very large) are left out. Ends on SIGTERM.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One saved target. count is in elements of format bits, as XChangeProperty wants it back, while
// data.size() is in bytes: three atoms give count 3 and, where long has 8 bytes, 24 bytes of data.
struct Item {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::vector<unsigned char> data;  // as Xlib hands it over (longs for format 32)
    unsigned long count = 0;
};

// main fills these before it calls a helper, and one thread uses them. transfer names the single
// property that every answer is written to, so each conversion must be read before the next is
// requested.
Display* display = nullptr;
Window window = None;
Atom clipboard, manager, save_targets, targets_atom, multiple, timestamp, incr, transfer;

// Waits for the answer to our conversion request; false when the owner refused or stayed silent.
bool converted(Atom selection, Atom target, Time time) {
    // Only sends the request; the selection's owner writes the data into transfer on our window
    // and then sends SelectionNotify.
    XConvertSelection(display, selection, target, transfer, window, time);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
        // Takes nothing but SelectionNotify out of the queue, so requests that arrive during a
        // save stay there for main's loop. A property of None in the event is the owner's refusal.
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event))
            return event.xselection.property != None;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Call after converted() returned true. The length limit counts 32-bit units (0x1000000 of them
// are 64 MiB), and True deletes the property once it has been read to its end.
bool read_transfer(Item& item) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, transfer, 0, 0x1000000, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return false;
    // INCR only announces that the data will follow in pieces, and None means that the property
    // does not exist; neither gives bytes to keep.
    const bool ok = type != incr && type != None;
    if (ok) {
        // Xlib returns format 32 as an array of C long, even where long has 64 bits, so the byte
        // count must come from sizeof(long) and not from 4.
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        item.type = type;
        item.format = format;
        item.count = count;
        item.data.assign(data, data + count * unit);
    }
    if (data) XFree(data);
    return ok;
}

std::vector<Item> save() {
    std::vector<Item> saved;
    Item list;
    // Without a usable list of targets the result is empty, which main takes as nothing to take
    // over.
    if (!converted(clipboard, targets_atom, CurrentTime) || !read_transfer(list) || list.format != 32) return saved;
    const auto* atoms = reinterpret_cast<const long*>(list.data.data());
    for (unsigned long i = 0; i < list.count; ++i) {
        const Atom target = static_cast<Atom>(atoms[i]);
        // main builds its own TARGETS answer from the saved items, and the others are protocol
        // requests rather than content; SAVE_TARGETS would even ask for an action.
        if (target == targets_atom || target == multiple || target == timestamp || target == save_targets) continue;
        Item item;
        item.target = target;
        // A target that is refused, times out or is INCR is dropped alone; the rest are still
        // saved.
        if (converted(clipboard, target, CurrentTime) && read_transfer(item)) saved.push_back(std::move(item));
    }
    return saved;
}

// Ends a request. The data must already be in the property, since the requestor may read it as
// soon as this event arrives; a property of None tells it that the request was refused.
void answer(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

}  // namespace

int main() {
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("cannot open the display\n", stderr);
        return 2;
    }
    // Never mapped: it exists to own selections and to receive the converted data.
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    save_targets = XInternAtom(display, "SAVE_TARGETS", False);
    targets_atom = XInternAtom(display, "TARGETS", False);
    multiple = XInternAtom(display, "MULTIPLE", False);
    timestamp = XInternAtom(display, "TIMESTAMP", False);
    incr = XInternAtom(display, "INCR", False);
    transfer = XInternAtom(display, "SORVI_TEST_MANAGER_TRANSFER", False);
    XSetSelectionOwner(display, manager, window, CurrentTime);
    // XSetSelectionOwner returns no result of its own, so ownership is read back. The round trip
    // also means the server has handled the claim before READY is printed.
    if (XGetSelectionOwner(display, manager) != window) {
        std::fputs("another clipboard manager runs\n", stderr);
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    // Empty means there is nothing to serve, and clipboard requests are then refused.
    std::vector<Item> held;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        // Another program has taken the clipboard, so the saved copy is out of date.
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
            held.clear();
            continue;
        }
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        // Old clients may leave the property as None; ICCCM has the owner use the target atom as
        // the property name then.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.selection == manager) {
            if (request.target == save_targets) {
                // The order matters: fetch while the application still owns the clipboard, then
                // take it over, and answer last, because the application may exit once it is
                // answered.
                held = save();
                if (!held.empty()) XSetSelectionOwner(display, clipboard, window, CurrentTime);
                std::printf("SAVED %zu\n", held.size());
                std::fflush(stdout);
                answer(request, property);
            } else if (request.target == targets_atom) {
                const long offered[] = {static_cast<long>(targets_atom), static_cast<long>(save_targets)};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
                answer(request, property);
            } else {
                answer(request, None);
            }
            continue;
        }
        if (request.selection != clipboard || held.empty()) {
            answer(request, None);
            continue;
        }
        if (request.target == targets_atom) {
            std::vector<long> offered{static_cast<long>(targets_atom)};
            for (const auto& item : held) offered.push_back(static_cast<long>(item.target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
            answer(request, property);
            continue;
        }
        bool served = false;
        for (const auto& item : held) {
            if (item.target != request.target) continue;
            // Type and format go back as the first owner gave them, so the requestor sees the same
            // property; the last argument is elements, not bytes.
            XChangeProperty(display, request.requestor, property, item.type, item.format, PropModeReplace,
                            item.data.data(), static_cast<int>(item.count));
            served = true;
            break;
        }
        answer(request, served ? property : None);
    }
}

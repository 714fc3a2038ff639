// The CLIPBOARD selection of the X11 module. One thread owns a connection
// and an input-only window that is never mapped. Callers hand it requests;
// between them it answers other programs' SelectionRequest events (TARGETS,
// TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and STRING), sending texts
// above kClipboardIncrementalBytes in INCR steps, and forgets its text when
// another program takes the selection.
#include "platform/ui/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Platform {
namespace {

// Texts above this size go to other programs in INCR steps of this size.
constexpr size_t kClipboardIncrementalBytes = size_t{256} << 10;
// An incremental transfer to a reader that stops taking its steps is
// dropped after this long.
constexpr uint64_t kClipboardStalledTransferMs = 5000;

// The monotonic clock keeps deadlines and stall times unaffected when the system's date is
// changed.
uint64_t ClipboardNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Latin-1 from UTF-8: what Latin-1 lacks (and broken sequences) becomes "?".
std::string ClipboardUtf8ToLatin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte; a stray continuation byte counts as 1.
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Only the lead bytes C2 and C3 encode U+0080 to U+00FF. For C3 A9 the low two bits of C3
        // give C0 and the low six of A9 give 29, together E9.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
            (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) |
                                            (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            i += 2;
            continue;
        }
        out.push_back('?');
        i += 1;
        // Skips the rest of the sequence so that one character gives one "?": E2 82 AC becomes a
        // single mark. It stops at the first byte that is no continuation, so the character after
        // a cut-off sequence is kept.
        while (--length > 0 && i < utf8.size() &&
               (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    return out;
}

// Bytes from 0x80 up become two, E9 giving C3 A9, so the result can be twice as long as the input.
// That is why Read tests its limit again after this conversion.
std::string ClipboardLatin1ToUtf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char ch : latin1) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// What a reader of the selection ends with.
enum class ClipboardRead { kText, kRefused, kFailed };

// Get and Set only queue work and wait; once Open has started the thread, the Xlib calls are made
// on that thread until the destructor has joined it. The connection therefore needs no lock, and
// the mutex covers just the request queue, the stop flag and the outcome of each request.
class X11Clipboard final : public X11ClipboardService {
public:
    // Sets up everything the service thread uses before starting it. A failing step leaves
    // m_display null and the thread not started, a state the destructor accepts.
    bool Open(std::string* error) {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            *error = "cannot open the display";
            return false;
        }
        // Both ends are non-blocking: Run reads until the pipe is empty, and a caller of Wake must
        // not hang on a full one.
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = "cannot make the clipboard's wake-up pipe";
            XCloseDisplay(m_display);
            m_display = nullptr;
            return false;
        }
        Display* d = m_display;
        const char* names[] = {"CLIPBOARD",
                               "TARGETS",
                               "TIMESTAMP",
                               "UTF8_STRING",
                               "text/plain;charset=utf-8",
                               "INCR",
                               "QGX_CLIPBOARD_DATA",
                               "QGX_CLIPBOARD_TIME",
                               "MULTIPLE"};
        Atom atoms[9];
        // One round trip interns all nine names. The indices below follow the order of the names
        // array, so the two must be changed together.
        XInternAtoms(d, const_cast<char**>(names), 9, False, atoms);
        m_clipboard = atoms[0];
        m_targets = atoms[1];
        m_timestamp = atoms[2];
        m_utf8 = atoms[3];
        m_textPlainUtf8 = atoms[4];
        m_incr = atoms[5];
        m_dataProperty = atoms[6];
        m_timeProperty = atoms[7];
        m_multiple = atoms[8];
        XSetWindowAttributes attributes{};
        // ServerTime and the incremental loop in Convert wait for PropertyNotify events of this
        // window; without this mask both would run into their timeouts.
        attributes.event_mask = PropertyChangeMask;
        m_window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly,
                                 CopyFromParent, CWEventMask, &attributes);
        XStoreName(d, m_window, "QGX clipboard");
        XFlush(d);
        // Started last, because Run reads the display, the window and the atoms without a lock.
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Stops the thread before touching the connection: the flag is set under the mutex, the pipe
    // ends a sleeping poll, and after the join m_lost can be read and the display closed from
    // here.
    ~X11Clipboard() override {
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            Wake();
            m_thread.join();
        }
        // (a connection the server closed is left as it is: closing it
        // would end in Xlib's fatal I/O error)
        if (m_display != nullptr && !m_lost) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
        // Closed after the join, since the thread polls and reads the pipe until it ends.
        if (m_wake[0] >= 0) {
            close(m_wake[0]);
            close(m_wake[1]);
        }
    }

    bool Get(std::string* utf8, size_t limit, int answerTimeoutMs) override {
        std::string text;
        // The lambda may refer to locals because Call returns only after the work has run or been
        // refused. The caller's string is changed only on success.
        bool ok = Call([&] { return Read(&text, limit, answerTimeoutMs); });
        if (ok) {
            *utf8 = std::move(text);
        }
        return ok;
    }

    bool Set(const std::string& utf8) override {
        return Call([&] { return Own(utf8); });
    }

private:
    // Lives on the stack of the waiting caller; the queue holds only a pointer. done and result
    // are written and read under m_mutex.
    struct Request {
        std::function<bool()> work;
        bool done = false;
        bool result = false;
    };
    // An INCR transfer to another program.
    struct Transfer {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        std::string data;
        // Bytes of data already sent; the next step starts here.
        size_t offset = 0;
        bool finished = false;  // the closing empty step went out
        // Time of the last step, or of the offer before the first one; DropStalledTransfers
        // measures from it.
        uint64_t lastMs = 0;
    };

    // Runs the work on the service thread and waits for it.
    bool Call(std::function<bool()> work) {
        // Stays valid while queued because this function does not return before done is set.
        // Calling it on the service thread would wait forever, as that thread is the one that sets
        // done.
        Request request;
        request.work = std::move(work);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(&request);
        }
        Wake();
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a result that arrives before the wait begins, and wake-ups meant
        // for other callers sharing m_done.
        m_done.wait(lock, [&] { return request.done; });
        return request.result;
    }

    // The byte's value is irrelevant. A failed write to a full pipe can be ignored, because the
    // bytes already in it will wake the poll.
    void Wake() {
        char one = 1;
        (void)!write(m_wake[1], &one, 1);
    }

    // Each round handles the queued events, then runs all requests, drops stalled transfers and
    // finally sleeps until the pipe or the connection has input. After the connection is lost the
    // loop goes on, so that callers still get false instead of waiting.
    void Run() {
        Display* d = m_display;
        for (;;) {
            while (!m_lost && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                Handle(event);
            }
            for (;;) {
                Request* request = nullptr;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Tested before each request, so on shutdown the ones still queued are failed
                    // rather than run.
                    if (m_stop) {
                        FailPending();
                        return;
                    }
                    if (!m_requests.empty()) {
                        request = m_requests.front();
                        m_requests.pop_front();
                    }
                }
                if (request == nullptr) {
                    break;
                }
                // a connection the server closed fails every request
                bool result = !m_lost && request->work();
                // Xlib buffers its output; without the flush a request's last calls could sit
                // unsent while the thread sleeps.
                if (!m_lost) {
                    XFlush(d);
                }
                // The result is published under the lock, and request is not touched after it is
                // released: the caller may then return and end the Request's life. All waiters are
                // notified since they share one condition variable.
                std::lock_guard<std::mutex> lock(m_mutex);
                request->result = result;
                request->done = true;
                m_done.notify_all();
            }
            if (!m_lost) {
                DropStalledTransfers();
                // A request's round trips may have moved events from the socket into Xlib's own
                // queue, where poll cannot see them. Starting the round again handles them before
                // sleeping.
                if (XPending(d) > 0) {
                    continue;
                }
            }
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
            // While transfers are open the thread wakes at least every 500 ms, so in an otherwise
            // idle loop a stalled one goes about 5 to 5.5 seconds after its last step. Without
            // transfers it sleeps until woken.
            int timeout = m_transfers.empty() || m_lost ? -1 : 500;
            // A lost connection is left out of the set, because its hang-up state would make poll
            // return at once, over and over.
            poll(fds, m_lost ? 1 : 2, timeout);
            if ((fds[0].revents & POLLIN) != 0) {
                char buffer[64];
                // Empties the pipe, so many wake-ups cost one round. None is missed: Call queues
                // its request before writing the byte, and the queue is examined after this drain.
                while (read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            if (!m_lost && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
                m_lost = true;
            }
        }
    }

    // (m_mutex held) answers every waiting request with false.
    void FailPending() {
        // The Request objects belong to blocked callers, who cannot return until the mutex is
        // released, so the pointers hold throughout.
        for (Request* request : m_requests) {
            request->result = false;
            request->done = true;
        }
        m_requests.clear();
        m_done.notify_all();
    }

    // ---- owning ------------------------------------------------------------

    // A server time for the ownership: the time of a property change of our
    // own window (ICCCM asks owners not to use CurrentTime).
    Time ServerTime() {
        Display* d = m_display;
        // Appending zero bytes leaves the property's value alone but still makes the server send a
        // PropertyNotify that carries its time.
        XChangeProperty(d, m_window, m_timeProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        uint64_t deadline = ClipboardNowMs() + 1000;
        Time time = CurrentTime;
        WaitFor(
            [&](const XEvent& event) {
                if (event.type == PropertyNotify && event.xproperty.window == m_window &&
                    event.xproperty.atom == m_timeProperty) {
                    time = event.xproperty.time;
                    return true;
                }
                return false;
            },
            deadline);
        // Still CurrentTime if no event came within the second or the connection was lost.
        return time;
    }

    // Fetches the time before storing the text, because the wait may handle a SelectionClear,
    // which empties m_text. Transfers already under way hold their own copy and go on with the old
    // text.
    bool Own(const std::string& utf8) {
        Display* d = m_display;
        Time time = ServerTime();
        m_text = utf8;
        XSetSelectionOwner(d, m_clipboard, m_window, time);
        // XSetSelectionOwner reports no outcome, and the server ignores a time older than the last
        // change of owner; asking who owns the selection tells whether it worked.
        m_owning = XGetSelectionOwner(d, m_clipboard) == m_window;
        m_ownedSince = time;
        if (!m_owning) {
            m_text.clear();
        }
        return m_owning;
    }

    // Called from Run and also from WaitFor, so other programs are still answered while this
    // thread waits for a reply of its own.
    void Handle(const XEvent& event) {
        switch (event.type) {
            case SelectionClear:
                if (event.xselectionclear.window == m_window &&
                    event.xselectionclear.selection == m_clipboard) {
                    m_owning = false;
                    m_text.clear();
                    m_text.shrink_to_fit();
                }
                break;
            case SelectionRequest:
                Answer(event.xselectionrequest);
                break;
            case PropertyNotify:
                // A deletion means the reader has taken the current value, which is its request
                // for the next step. Step ignores windows and properties that belong to no
                // transfer.
                if (event.xproperty.state == PropertyDelete) {
                    Step(event.xproperty.window, event.xproperty.atom);
                }
                break;
            default:
                break;
        }
    }

    // The text in a target's form, or false for a target we do not offer.
    bool TextAs(Atom target, std::string* data) {
        if (target == m_utf8 || target == m_textPlainUtf8) {
            *data = m_text;
            return true;
        }
        if (target == XA_STRING) {
            *data = ClipboardUtf8ToLatin1(m_text);
            return true;
        }
        return false;
    }

    // Writes the data to the requestor's window first and sends the SelectionNotify last. The
    // reply's property stays None, which means refusal, unless a branch below has written
    // something, and a reply goes out in either case so the requestor need not wait.
    void Answer(const XSelectionRequestEvent& request) {
        Display* d = m_display;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // obsolete requestors name no property: the target stands for it
        Atom property = request.property != None ? request.property : request.target;
        // A request dated before our ownership was meant for an earlier owner: with m_ownedSince
        // at 5000, time 4990 is refused and 5000 accepted. CurrentTime carries no date and passes.
        bool ours = m_owning && request.selection == m_clipboard && request.owner == m_window &&
                    (request.time == CurrentTime || request.time >= m_ownedSince);
        std::string data;
        if (!ours || request.target == m_multiple) {
            // refused
        } else if (request.target == m_targets) {
            // Xlib takes format 32 data as an array of long, whatever the width of long; Atom has
            // that width, and the same rule is why the time and size below are long.
            Atom offered[] = {m_targets, m_timestamp, m_utf8, m_textPlainUtf8, XA_STRING};
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 5);
            reply.property = property;
        } else if (request.target == m_timestamp) {
            long time = static_cast<long>(m_ownedSince);
            XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (TextAs(request.target, &data)) {
            if (data.size() > kClipboardIncrementalBytes) {
                Transfer transfer;
                transfer.requestor = request.requestor;
                transfer.property = property;
                transfer.type = request.target;
                transfer.data = std::move(data);
                transfer.lastMs = ClipboardNowMs();
                // Must precede the reply: the reader's first deletion starts the data, and it
                // would go unnoticed without this event mask.
                XSelectInput(d, request.requestor, PropertyChangeMask);
                // An INCR property announces the size and carries no text. The text follows from
                // Step, one piece for each deletion.
                long size = static_cast<long>(transfer.data.size());
                XChangeProperty(d, request.requestor, property, m_incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                m_transfers.push_back(std::move(transfer));
            } else {
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
            }
            reply.property = property;
        }
        // XSendEvent takes a whole XEvent, so the reply is copied into a zeroed one.
        XEvent event{};
        event.xselection = reply;
        XSendEvent(d, request.requestor, False, NoEventMask, &event);
        XFlush(d);
    }

    // The reader deleted a property: the next step of its transfer, if any.
    void Step(Window requestor, Atom property) {
        Display* d = m_display;
        for (size_t i = 0; i < m_transfers.size(); ++i) {
            Transfer& t = m_transfers[i];
            if (t.requestor != requestor || t.property != property) {
                continue;
            }
            if (t.finished) {
                EndTransfer(i);
                return;
            }
            // A text of 614400 bytes goes out as 262144, 262144 and 90112 bytes; the next deletion
            // then gives n = 0, and the empty property written for it tells the reader that the
            // text is complete.
            size_t n = std::min(kClipboardIncrementalBytes, t.data.size() - t.offset);
            XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t.data.data() + t.offset),
                            static_cast<int>(n));
            t.offset += n;
            t.finished = n == 0;
            t.lastMs = ClipboardNowMs();
            // EndTransfer erases the element t refers to, so t must not be used after it.
            if (t.finished) {
                EndTransfer(i);
            }
            XFlush(d);
            return;
        }
    }

    void EndTransfer(size_t i) {
        // Copied before the erase, which destroys the element. The event mask is cleared only when
        // no other transfer goes to the same window, as that one still depends on its deletions
        // being reported.
        Window requestor = m_transfers[i].requestor;
        m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(i));
        for (const Transfer& t : m_transfers) {
            if (t.requestor == requestor) {
                return;
            }
        }
        XSelectInput(m_display, requestor, NoEventMask);
    }

    void DropStalledTransfers() {
        uint64_t now = ClipboardNowMs();
        // Runs backwards because EndTransfer erases the element, shifting only those already
        // visited.
        for (size_t i = m_transfers.size(); i-- > 0;) {
            if (now - m_transfers[i].lastMs > kClipboardStalledTransferMs) {
                EndTransfer(i);
            }
        }
    }

    // ---- reading -----------------------------------------------------------

    // Handles events until one matches (true) or the deadline passes.
    template <class Match>
    bool WaitFor(Match match, uint64_t deadlineMs) {
        Display* d = m_display;
        for (;;) {
            // Queued events are handled before the deadline is tested, so an answer that has
            // already arrived counts even when time is up.
            while (!m_lost && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                // A matching event is consumed here and never reaches Handle; the others do, which
                // keeps transfers to other programs moving during the wait.
                if (match(event)) {
                    return true;
                }
                Handle(event);
            }
            uint64_t now = ClipboardNowMs();
            if (m_lost || now >= deadlineMs) {
                return false;
            }
            // Only the connection is polled, not the pipe: requests from other callers stay queued
            // until the current one ends.
            pollfd fd = {ConnectionNumber(d), POLLIN, 0};
            int ready = poll(&fd, 1, static_cast<int>(deadlineMs - now));
            if (ready > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0) {
                m_lost = true;
                return false;
            }
        }
    }

    // Takes the data property of our window (deleting it): false when it
    // holds more than limit bytes or is not 8-bit data.
    bool TakeProperty(Atom* type, std::string* data, size_t limit) {
        Display* d = m_display;
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        // XGetWindowProperty counts its length in 32-bit units, hence the division by 4; the cap
        // keeps a huge limit within the range of long.
        long words = static_cast<long>(std::min<size_t>(limit / 4 + 1, LONG_MAX / 8));
        if (XGetWindowProperty(d, m_window, m_dataProperty, 0, words, True, AnyPropertyType,
                               &actualType, &format, &count, &after, &bytes) != Success) {
            return false;
        }
        // Bytes left over on the server mean that the value did not fit in the length asked for.
        bool ok = after == 0;
        *type = actualType;
        // The announced size is dropped; Convert recognises the transfer by its type and counts
        // the steps itself.
        if (ok && actualType == m_incr) {
            data->clear();
        } else if (ok && (format == 8 || count == 0)) {
            data->assign(reinterpret_cast<const char*>(bytes), count);
        } else {
            ok = false;
        }
        if (bytes != nullptr) {
            XFree(bytes);
        }
        // XGetWindowProperty deletes the property only when it has returned the value to its end,
        // so one that was too long must be removed here.
        if (!ok) {
            XDeleteProperty(d, m_window, m_dataProperty);
        }
        return ok;
    }

    // Asks the owner for one form of the text and waits for its answer. kRefused lets Read try
    // another form, while kFailed covers a timeout, a lost connection and data that TakeProperty
    // rejects. timeoutMs applies to the first answer and again to each incremental step, so a long
    // transfer may take longer in total.
    ClipboardRead Convert(Atom target, std::string* data, Atom* type, size_t limit, int timeoutMs) {
        Display* d = m_display;
        // Removes what an earlier, abandoned conversion may have left, so it cannot be taken for
        // this answer.
        XDeleteProperty(d, m_window, m_dataProperty);
        XConvertSelection(d, m_clipboard, target, m_dataProperty, m_window, CurrentTime);
        XFlush(d);
        Atom property = None;
        bool answered = WaitFor(
            [&](const XEvent& event) {
                if (event.type == SelectionNotify && event.xselection.requestor == m_window &&
                    event.xselection.selection == m_clipboard) {
                    property = event.xselection.property;
                    return true;
                }
                return false;
            },
            ClipboardNowMs() + static_cast<uint64_t>(timeoutMs));
        if (!answered) {
            return ClipboardRead::kFailed;
        }
        if (property == None) {
            return ClipboardRead::kRefused;
        }
        // For an incremental answer, the deletion done in here is also the signal on which the
        // owner sends its first step.
        if (!TakeProperty(type, data, limit)) {
            return ClipboardRead::kFailed;
        }
        if (*type != m_incr) {
            return ClipboardRead::kText;
        }
        // incremental: each new value is a step, an empty one the end
        std::string whole;
        Atom stepType = None;
        for (;;) {
            // Only new values count; the deletions made by TakeProperty raise events for the same
            // property and must be passed over.
            bool stepped = WaitFor(
                [&](const XEvent& event) {
                    return event.type == PropertyNotify && event.xproperty.window == m_window &&
                           event.xproperty.atom == m_dataProperty &&
                           event.xproperty.state == PropertyNewValue;
                },
                ClipboardNowMs() + static_cast<uint64_t>(timeoutMs));
            std::string step;
            if (!stepped || !TakeProperty(&stepType, &step, limit - whole.size())) {
                return ClipboardRead::kFailed;
            }
            if (step.empty()) {
                break;
            }
            whole += step;
            // Also keeps limit - whole.size() above from wrapping round, since the loop goes on
            // only while the total is within the limit.
            if (whole.size() > limit) {
                return ClipboardRead::kFailed;
            }
        }
        *type = stepType;
        *data = std::move(whole);
        return ClipboardRead::kText;
    }

    bool Read(std::string* utf8, size_t limit, int timeoutMs) {
        // The owner's own text needs no conversion or round trip.
        if (m_owning) {
            *utf8 = m_text;
            return true;
        }
        // Without an owner every form would be refused, so the three attempts are spared.
        if (XGetSelectionOwner(m_display, m_clipboard) == None) {
            return false;
        }
        // The UTF-8 forms come first because Latin-1 cannot hold every character. A refusal moves
        // on to the next form.
        for (Atom target : {m_utf8, m_textPlainUtf8, static_cast<Atom>(XA_STRING)}) {
            std::string data;
            Atom type = None;
            ClipboardRead result = Convert(target, &data, &type, limit, timeoutMs);
            // Ends the search instead of trying the next form, so an owner that does not answer
            // costs one timeout and not three.
            if (result == ClipboardRead::kFailed) {
                return false;
            }
            if (result == ClipboardRead::kRefused) {
                continue;
            }
            // The type the owner reports decides the decoding, not the target asked for, as the
            // two can differ.
            if (type == XA_STRING) {
                data = ClipboardLatin1ToUtf8(data);
                // Six bytes of E9 pass a limit of 10 but become 12 bytes of UTF-8, which is
                // refused.
                if (data.size() > limit) {
                    return false;
                }
            } else if (type != m_utf8 && type != m_textPlainUtf8) {
                continue;  // a form of text we do not read
            }
            *utf8 = std::move(data);
            return true;
        }
        return false;
    }

    Display* m_display = nullptr;
    Window m_window = None;
    // Read end, then write end; -1 marks a pipe that was never made, which the destructor tests.
    int m_wake[2] = {-1, -1};
    Atom m_clipboard = None, m_targets = None, m_timestamp = None, m_utf8 = None,
         m_textPlainUtf8 = None, m_incr = None, m_dataProperty = None, m_timeProperty = None,
         m_multiple = None;
    std::thread m_thread;

    // Guards m_requests, m_stop and the done and result fields of queued requests. It is not held
    // while a request's work runs, so callers can queue more meanwhile.
    std::mutex m_mutex;
    std::condition_variable m_done;
    // Pointers to Requests on the callers' stacks, served in order of arrival.
    std::deque<Request*> m_requests;
    bool m_stop = false;

    // service thread only
    bool m_lost = false;  // the server closed the connection
    bool m_owning = false;
    // Compared with the time of incoming requests in Answer, and given out for TIMESTAMP.
    Time m_ownedSince = CurrentTime;
    // Emptied when ownership is lost or could not be gained.
    std::string m_text;
    std::vector<Transfer> m_transfers;
};

}  // namespace

std::unique_ptr<X11ClipboardService> X11ClipboardService::Open(std::string* error) {
    auto clipboard = std::make_unique<X11Clipboard>();
    // On failure the unique_ptr destroys the half-opened object, and its destructor releases only
    // what was acquired.
    if (!clipboard->Open(error)) {
        return nullptr;
    }
    return clipboard;
}

}  // namespace Platform

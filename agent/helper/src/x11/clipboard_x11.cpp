// The CLIPBOARD selection. Every byte another client hands us is untrusted (the helper may run as root): a
// property's type, format and size are checked before it is fetched, and a large text has a cap and a
// time-out. The thread never blocks on another client, so it keeps serving while a transfer is under way.
// X keeps a selection only while its owner lives: at the end a viewer's text we still own is handed to a
// running clipboard manager (the freedesktop convention), so that it stays on the clipboard.

#include "x11/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <deque>
#include <variant>
#include <vector>

#include "base/overload.hpp"
#include "x11/part_connection.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces of a large text we send; readers of other programs take them at their pace.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// Readers served piece by piece at one time; more are refused rather than holding copies without end.
constexpr std::size_t MAX_OUTGOING = 16;
// Properties that incoming texts use in turn, so a late piece of an abandoned transfer cannot join the next one.
constexpr int INCOMING_PROPERTIES = 4;
// Target and property pairs one MULTIPLE request may ask for.
constexpr long MAX_MULTIPLE = 16;

namespace command {
struct SetEnabled {
  bool on = false;
};
struct SetText {
  std::string text;
};
}  // namespace command
using Command = std::variant<command::SetEnabled, command::SetText>;

// What outlives one X connection.
struct SyncState {
  std::size_t max_len = 0;
  ClipboardCallback on_change;
  ClipboardTimings timings;
  std::optional<std::string> last_text;
  bool enabled = false;
};

struct Atoms {
  Atom clipboard, targets, timestamp, utf8, text_plain, text, incr, stamp;
  Atom multiple, atom_pair, manager, save_targets, saved;
  Atom incoming[INCOMING_PROPERTIES];
};

Atoms intern_atoms(Display* d) {
  Atoms a{};
  a.clipboard = XInternAtom(d, "CLIPBOARD", False);
  a.targets = XInternAtom(d, "TARGETS", False);
  a.timestamp = XInternAtom(d, "TIMESTAMP", False);
  a.utf8 = XInternAtom(d, "UTF8_STRING", False);
  a.text_plain = XInternAtom(d, "text/plain;charset=utf-8", False);
  a.text = XInternAtom(d, "TEXT", False);
  a.incr = XInternAtom(d, "INCR", False);
  a.stamp = XInternAtom(d, "PELLOQUARDEN_TIMESTAMP", False);
  a.multiple = XInternAtom(d, "MULTIPLE", False);
  a.atom_pair = XInternAtom(d, "ATOM_PAIR", False);
  a.manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  a.save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  a.saved = XInternAtom(d, "PELLOQUARDEN_SAVE_TARGETS", False);
  for (int i = 0; i < INCOMING_PROPERTIES; ++i) {
    const std::string name = "PELLOQUARDEN_CLIPBOARD_" + std::to_string(i);
    a.incoming[i] = XInternAtom(d, name.c_str(), False);
  }
  return a;
}

struct PropertyShape {
  Atom type = None;
  int format = 0;
  unsigned long bytes = 0;  // for format 8; items × format / 8 otherwise
};

// The property's type, format and size without its data; nullopt when it does not exist.
std::optional<PropertyShape> peek_property(Display* d, ::Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int r = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  if (r != Success || type == None) return std::nullopt;
  return PropertyShape{type, format, after};
}

// At most `bytes` bytes of an 8-bit property, deleted as it is read (which asks an owner for its next piece).
std::optional<std::string> take_property(Display* d, ::Window w, Atom property, std::size_t bytes) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const long units = static_cast<long>((bytes + 3) / 4);
  const int r =
      XGetWindowProperty(d, w, property, 0, units, True, AnyPropertyType, &type, &format, &items, &after, &data);
  std::optional<std::string> out;
  if (r == Success && format == 8 && data && items <= bytes) out.emplace(reinterpret_cast<char*>(data), items);
  if (r == Success && format == 8 && !data && items == 0) out.emplace();
  if (data) XFree(data);
  return out;
}

// A text another program offers, on its way to us.
struct Incoming {
  Atom target = None;
  Atom property = None;
  Atom piece_type = None;  // set once the owner answered INCR
  bool pieces = false;
  std::string bytes;
  Clock::time_point deadline;
};

// Our text on its way to another program, piece by piece.
struct Outgoing {
  ::Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

class Session {
 public:
  Session(XThreadConnection& x, SyncState& state) : x_(x), d_(x.display()), state_(state) {}
  ~Session() {
    if (win_ && !x_.lost()) XDestroyWindow(d_, win_);
  }

  // The start error's text, or nothing.
  std::optional<std::string> create() {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d_, &event_base, &error_base)) return std::string(CLIPBOARD_NO_XFIXES);
    int major = 0, minor = 0;
    XFixesQueryVersion(d_, &major, &minor);
    fixes_event_ = event_base + XFixesSelectionNotify;
    atoms_ = intern_atoms(d_);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWEventMask, &attrs);
    if (!win_) return std::string(CLIPBOARD_NO_WINDOW);
    const std::string_view name = CLIPBOARD_WINDOW_NAME;
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), atoms_.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
    XStoreName(d_, win_, std::string(name).c_str());
    XFixesSelectSelectionInput(d_, win_, atoms_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d_, False);
    if (x_.lost()) return std::string(DISPLAY_LOST);
    return std::nullopt;
  }

  void set_enabled(bool on) { state_.enabled = on; }

  void set_text(std::string text) {
    if (!accept_viewer(text, state_.enabled, state_.last_text, state_.max_len)) return;
    // Our own ownership is told apart by its owner window, so the echo needs no early `last_text`; a failed
    // ownership keeps the previous one, so that the viewer's identical retry is written.
    const auto stamp = server_time();
    if (!stamp) return;
    XSetSelectionOwner(d_, atoms_.clipboard, win_, *stamp);
    if (XGetSelectionOwner(d_, atoms_.clipboard) != win_) return;
    owned_ = std::make_shared<const std::string>(text);
    owned_latin1_.reset();
    owned_since_ = *stamp;
    state_.last_text = std::move(text);
  }

  void handle(XEvent& e) {
    if (e.type == fixes_event_) {
      on_owner_change(*reinterpret_cast<XFixesSelectionNotifyEvent*>(&e));
      return;
    }
    switch (e.type) {
      case SelectionRequest: serve(e.xselectionrequest); break;
      case SelectionClear:
        if (e.xselectionclear.window == win_ && e.xselectionclear.selection == atoms_.clipboard) owned_.reset();
        break;
      case SelectionNotify:
        if (e.xselection.requestor == win_) on_converted(e.xselection);
        break;
      case PropertyNotify:
        if (e.xproperty.window == win_) {
          if (incoming_ && incoming_->pieces && e.xproperty.atom == incoming_->property &&
              e.xproperty.state == PropertyNewValue) {
            next_piece_in();
          }
        } else if (e.xproperty.state == PropertyDelete) {
          next_piece_out(e.xproperty.window, e.xproperty.atom);
        }
        break;
      default: break;
    }
  }

  // Before the window goes: our text, when a viewer's is still on the clipboard, to a running clipboard
  // manager, whose requests are served until it says it is done or `manager_answer` passes. Without a
  // manager nothing happens.
  void hand_to_manager(const Waker& waker) {
    if (!owned_ || x_.lost() || XGetSelectionOwner(d_, atoms_.clipboard) != win_) return;
    if (XGetSelectionOwner(d_, atoms_.manager) == None) return;
    const auto stamp = server_time();
    if (!stamp) return;
    const Atom saved[] = {atoms_.utf8, atoms_.text_plain, XA_STRING};
    XChangeProperty(d_, win_, atoms_.saved, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(saved),
                    int(std::size(saved)));
    XConvertSelection(d_, atoms_.manager, atoms_.save_targets, atoms_.saved, win_, *stamp);
    const auto until = Clock::now() + state_.timings.manager_answer;
    for (;;) {
      while (!x_.lost() && XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // Its answer, whether it saved the text or not, ends the wait.
        if (e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == atoms_.manager)
          return;
        handle(e);
      }
      const auto now = Clock::now();
      expire(now);
      if (x_.lost() || now >= until) return;
      const auto transfer = next_deadline();
      if (x_.wait(waker, transfer ? std::min(*transfer, until) : until) == XThreadConnection::Woke::Lost) return;
    }
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    if (incoming_) next = incoming_->deadline;
    for (const auto& o : outgoing_) {
      if (!next || o.deadline < *next) next = o.deadline;
    }
    return next;
  }

  // Gives up on transfers whose other side went quiet.
  void expire(Clock::time_point now) {
    if (incoming_ && incoming_->deadline <= now) abandon_incoming();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (it->deadline <= now) {
        const auto requestor = it->requestor;
        it = outgoing_.erase(it);
        release_requestor(requestor);
      } else {
        ++it;
      }
    }
  }

 private:
  // A server timestamp from a zero-length change of our own property; XSync makes its notice arrive first.
  std::optional<Time> server_time() {
    XChangeProperty(d_, win_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(d_, False);
    XEvent e;
    struct Match {
      ::Window win;
      Atom atom;
    } match{win_, atoms_.stamp};
    const auto is_stamp = [](Display*, XEvent* ev, XPointer arg) -> Bool {
      const auto* m = reinterpret_cast<const Match*>(arg);
      return ev->type == PropertyNotify && ev->xproperty.window == m->win && ev->xproperty.atom == m->atom;
    };
    if (!XCheckIfEvent(d_, &e, is_stamp, reinterpret_cast<XPointer>(&match))) return std::nullopt;
    return e.xproperty.time;
  }

  // ---- Reading another program's text.

  void on_owner_change(const XFixesSelectionNotifyEvent& e) {
    if (e.selection != atoms_.clipboard) return;
    if (e.owner == win_ || e.owner == None) return;  // our own write, or nobody's
    if (!state_.enabled) return;                     // a copy made while disabled stays unseen
    abandon_incoming();
    request(atoms_.utf8, e.selection_timestamp);
  }

  void request(Atom target, Time time) {
    Incoming in;
    in.target = target;
    in.property = atoms_.incoming[next_property_];
    next_property_ = (next_property_ + 1) % INCOMING_PROPERTIES;
    in.deadline = Clock::now() + state_.timings.owner_answer;
    XDeleteProperty(d_, win_, in.property);
    XConvertSelection(d_, atoms_.clipboard, target, in.property, win_, time);
    request_time_ = time;
    incoming_ = std::move(in);
  }

  std::optional<ForeignEncoding> encoding_of(Atom type) const {
    if (type == atoms_.utf8 || type == atoms_.text_plain) return ForeignEncoding::Utf8;
    if (type == XA_STRING) return ForeignEncoding::Latin1;
    return std::nullopt;
  }

  void on_converted(const XSelectionEvent& e) {
    if (!incoming_ || incoming_->pieces || e.selection != atoms_.clipboard || e.target != incoming_->target) return;
    if (e.property == None) {
      // Refused: older programs offer only Latin-1.
      const bool retry = incoming_->target == atoms_.utf8;
      incoming_.reset();
      if (retry) request(XA_STRING, request_time_);
      return;
    }
    if (e.property != incoming_->property) return abandon_incoming();
    const auto shape = peek_property(d_, win_, incoming_->property);
    const std::size_t cap = foreign_bytes_cap(state_.max_len);
    if (!shape) return abandon_incoming();
    if (shape->type == atoms_.incr) {
      // Its size, a lower bound at best (xclip leaves it out), is not needed: the pieces are counted against
      // the cap as they come.
      XDeleteProperty(d_, win_, incoming_->property);  // asks for the first piece
      incoming_->pieces = true;
      incoming_->deadline = Clock::now() + state_.timings.owner_answer;
      return;
    }
    if (shape->format != 8 || !encoding_of(shape->type) || shape->bytes > cap) return abandon_incoming();
    auto bytes = take_property(d_, win_, incoming_->property, shape->bytes);
    const auto type = shape->type;
    incoming_.reset();
    if (bytes) publish(*bytes, *encoding_of(type));
  }

  void next_piece_in() {
    auto& in = *incoming_;
    const auto shape = peek_property(d_, win_, in.property);
    if (!shape) return;  // our own deletion
    const std::size_t cap = foreign_bytes_cap(state_.max_len);
    if (in.piece_type == None) in.piece_type = shape->type;
    if (shape->format != 8 || shape->type != in.piece_type || !encoding_of(shape->type) ||
        shape->bytes > cap - in.bytes.size()) {
      return abandon_incoming();
    }
    auto piece = take_property(d_, win_, in.property, shape->bytes);
    if (!piece) return abandon_incoming();
    if (piece->empty()) {
      auto bytes = std::move(in.bytes);
      const auto encoding = *encoding_of(in.piece_type);
      incoming_.reset();
      publish(bytes, encoding);
      return;
    }
    in.bytes += *piece;
    in.deadline = Clock::now() + state_.timings.owner_answer;
  }

  void abandon_incoming() {
    // A transfer in pieces is left as it stands: deleting its property would ask the owner for more.
    if (incoming_ && !incoming_->pieces) XDeleteProperty(d_, win_, incoming_->property);
    incoming_.reset();
  }

  void publish(std::string_view bytes, ForeignEncoding encoding) {
    auto text = text_from_foreign(bytes, encoding);
    if (!accept_local(text, state_.enabled, state_.last_text, state_.max_len)) return;
    state_.last_text = text;
    if (state_.on_change) state_.on_change(std::move(text));
  }

  // ---- Serving our text.

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Obsolete clients name no property: the target is the property then.
    const Atom property = r.property == None ? r.target : r.property;
    const bool ours = r.owner == win_ && r.selection == atoms_.clipboard && owned_ &&
                      (r.time == CurrentTime || r.time >= owned_since_);
    if (ours && property != None && answer(r.requestor, r.target, property)) reply.property = property;
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  bool answer(::Window requestor, Atom target, Atom property) {
    if (target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets,    atoms_.timestamp, atoms_.multiple, atoms_.utf8,
                              atoms_.text_plain, XA_STRING,        atoms_.text};
      XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), int(std::size(offered)));
      return true;
    }
    if (target == atoms_.timestamp) {
      const long stamp = long(owned_since_);
      XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return true;
    }
    if (target == atoms_.utf8 || target == atoms_.text) return send_text(requestor, property, atoms_.utf8, owned_);
    if (target == atoms_.text_plain) return send_text(requestor, property, atoms_.text_plain, owned_);
    if (target == XA_STRING) {
      if (!owned_latin1_) {
        auto latin1 = latin1_from_utf8(*owned_);
        if (!latin1) return false;  // not representable
        owned_latin1_ = std::make_shared<const std::string>(std::move(*latin1));
      }
      return send_text(requestor, property, XA_STRING, owned_latin1_);
    }
    if (target == atoms_.multiple) return answer_multiple(requestor, property);
    return false;
  }

  // The requestor's property holds pairs of a target and a property; each is answered as on its own, and one
  // that could not be gets None for its property.
  bool answer_multiple(::Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int r = XGetWindowProperty(d_, requestor, property, 0, 2 * MAX_MULTIPLE, False, AnyPropertyType, &type,
                                     &format, &items, &after, &data);
    const bool usable = r == Success && format == 32 && data && items % 2 == 0 && after == 0;
    std::vector<Atom> pairs;
    if (usable) pairs.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + items);
    if (data) XFree(data);
    if (!usable) return false;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const bool answered =
          pairs[i] != atoms_.multiple && pairs[i + 1] != None && answer(requestor, pairs[i], pairs[i + 1]);
      if (!answered) pairs[i + 1] = None;
    }
    XChangeProperty(d_, requestor, property, atoms_.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
    return true;
  }

  std::size_t piece_bytes() const {
    long units = XExtendedMaxRequestSize(d_);
    if (units == 0) units = XMaxRequestSize(d_);
    // Room for the request's own header.
    const auto request_bytes = static_cast<std::size_t>(units) * 4;
    return std::min(PIECE_BYTES, request_bytes > 1024 ? request_bytes - 1024 : request_bytes / 2);
  }

  bool send_text(::Window requestor, Atom property, Atom type, const std::shared_ptr<const std::string>& data) {
    if (!needs_pieces(data->size(), piece_bytes())) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
      return true;
    }
    if (outgoing_.size() >= MAX_OUTGOING) return false;
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = long(data->size());
    XChangeProperty(d_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_.push_back({requestor, property, type, data, 0, Clock::now() + state_.timings.reader_answer});
    return true;
  }

  void next_piece_out(::Window requestor, Atom property) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    if (it == outgoing_.end()) return;
    const std::size_t size = piece_size(it->data->size(), it->offset, piece_bytes());
    XChangeProperty(d_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), int(size));
    it->offset += size;
    it->deadline = Clock::now() + state_.timings.reader_answer;
    if (size == 0) {  // the closing piece
      outgoing_.erase(it);
      release_requestor(requestor);
    }
  }

  void release_requestor(::Window requestor) {
    const bool still =
        std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
    if (!still) XSelectInput(d_, requestor, NoEventMask);
  }

  XThreadConnection& x_;
  Display* d_;
  SyncState& state_;
  Atoms atoms_{};
  int fixes_event_ = 0;
  ::Window win_ = 0;
  std::shared_ptr<const std::string> owned_;
  std::shared_ptr<const std::string> owned_latin1_;
  Time owned_since_ = CurrentTime;
  std::optional<Incoming> incoming_;
  Time request_time_ = CurrentTime;
  int next_property_ = 0;
  std::vector<Outgoing> outgoing_;
};

// `pending` holds the commands taken but not yet carried out: one whose connection went while it was carried
// out may not have reached the server, and the next connection carries it out again.
SessionEnd serve(Mailbox<Command>& mailbox, XThreadConnection& x, Session& session, std::deque<Command>& pending) {
  Display* d = x.display();
  for (;;) {
    // Events first: a copy the server reported before a command arrived was made before it, so a copy made
    // while disabled stays unseen after a later enable.
    while (!x.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      session.handle(e);
    }
    session.expire(Clock::now());
    // In order, so that a text queued before the stop is still written.
    for (auto& c : mailbox.take_all()) pending.push_back(std::move(c));
    while (!pending.empty() && !x.lost()) {
      std::visit(base::Overload{
                     [&](const command::SetEnabled& m) { session.set_enabled(m.on); },
                     [&](const command::SetText& m) { session.set_text(m.text); },
                 },
                 pending.front());
      if (!x.lost()) pending.pop_front();
    }
    if (x.lost()) return session_end::Lost{};
    if (mailbox.ended()) {
      session.hand_to_manager(*mailbox.waker());
      return session_end::Stopped{};
    }
    const auto woke = x.wait(*mailbox.waker(), session.next_deadline());
    if (woke == XThreadConnection::Woke::Lost) return session_end::Lost{};
  }
}

// A client that kills our connection must not end the synchronisation; the text we owned went with it. One
// whose display cannot be reached again ends it without a word, as every failure after the start.
void clipboard_thread(Mailbox<Command>& mailbox, StartReport& report, SyncState state) {
  std::deque<Command> pending;
  keep_connected(mailbox, report, state.timings.reconnect, {}, [&](XThreadConnection& x, StartReport& r) -> SessionEnd {
    Session session(x, state);
    if (auto failed = session.create()) return session_end::Failed{std::move(*failed)};
    r.started();
    return serve(mailbox, x, session, pending);
  });
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::unique_ptr<PartThread<Command>> part) : part_(std::move(part)) {}
  void set_enabled(bool enabled) override { (void)part_->post(command::SetEnabled{enabled}); }
  void set_text(std::string text) override { (void)part_->post(command::SetText{std::move(text)}); }

 private:
  std::unique_ptr<PartThread<Command>> part_;
};

}  // namespace

Started<Clipboard> start_clipboard_thread(std::size_t max_len, ClipboardCallback on_change, ClipboardTimings timings) {
  SyncState state{max_len, std::move(on_change), timings, std::nullopt, false};
  auto part =
      start_part_thread<Command>({"clipboard", CLIPBOARD_NOT_STARTED},
                                 [state = std::move(state)](Mailbox<Command>& mailbox, StartReport& report) mutable {
                                   clipboard_thread(mailbox, report, std::move(state));
                                 });
  if (!part) return std::unexpected(std::move(part.error()));
  return std::make_unique<X11Clipboard>(std::move(*part));
}

}  // namespace helper::x11

// The clipboard on an Xvfb of its own, with xclip as the other program: texts both ways, the echo, the limit
// at 1 MiB (which goes in pieces), owners that hang or answer badly, disabling, coming back after every kill
// of its connection, and a viewer's text left to a clipboard manager at the end.

#include "x11/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace helper::x11 {
namespace {

// Counts the changes of the CLIPBOARD's owner, as a clipboard manager would see them.
class OwnerChanges {
 public:
  OwnerChanges() : d_(XOpenDisplay(nullptr)) {
    int error_base = 0;
    XFixesQueryExtension(d_, &event_base_, &error_base);
    int major = 0, minor = 0;
    XFixesQueryVersion(d_, &major, &minor);
    XFixesSelectSelectionInput(d_, DefaultRootWindow(d_), XInternAtom(d_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d_, False);
  }
  ~OwnerChanges() { XCloseDisplay(d_); }
  int count() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == event_base_ + XFixesSelectionNotify) ++count_;
    }
    return count_;
  }

 private:
  Display* d_;
  int event_base_ = 0;
  int count_ = 0;
};

// How a fixture owner answers a request for the clipboard's text.
enum class Owner {
  Hangs,        // never answers
  AnswersLate,  // answers after the reader's time-out
  WrongType,    // a 32-bit INTEGER instead of text
  Latin1Only,   // refuses UTF8_STRING and gives "caf\xe9" as STRING
  TooLarge,     // one property above the limit, without pieces
};

// A client of the test's own that owns `selection` on a connection of its own and answers requests on a thread
// of its own until it is dropped. A subclass starts the thread at the end of its constructor and stops it
// first in its destructor.
class SelectionClient {
 public:
  virtual ~SelectionClient() { XCloseDisplay(d_); }

 protected:
  explicit SelectionClient(const char* selection) : d_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, atom(selection), win_, CurrentTime);
    XSync(d_, False);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  virtual void run() = 0;

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  // The next event, or none once the client is stopping.
  std::optional<XEvent> next_event() {
    while (!stop_) {
      if (XPending(d_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      return e;
    }
    return std::nullopt;
  }
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = property;
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    XSync(d_, False);
  }

  Display* d_;
  ::Window win_ = 0;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes the CLIPBOARD on a connection of its own and answers as `mode` says.
class FixtureOwner final : public SelectionClient {
 public:
  FixtureOwner(Owner mode, std::size_t max_len) : SelectionClient("CLIPBOARD"), mode_(mode), max_len_(max_len) {
    start();
  }
  ~FixtureOwner() override { stop(); }
  int requests() const { return requests_; }
  bool answered() const { return answered_; }

 private:
  void run() override {
    const Atom utf8 = atom("UTF8_STRING");
    while (auto e = next_event()) {
      if (e->type != SelectionRequest) continue;
      ++requests_;
      const auto& r = e->xselectionrequest;
      if (mode_ == Owner::Hangs) continue;
      Atom property = r.property;
      if (mode_ == Owner::AnswersLate) {
        // Well past the reader's shortened time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("late"), 4);
      } else if (mode_ == Owner::WrongType) {
        const long value = 0x61626364;
        XChangeProperty(d_, r.requestor, r.property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
      } else if (mode_ == Owner::Latin1Only) {
        if (r.target == utf8) {
          property = None;
        } else {
          XChangeProperty(d_, r.requestor, r.property, XA_STRING, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>("caf\xe9"), 4);
        }
      } else {
        const std::string big(max_len_ + 2, 'x');
        XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(big.data()), int(big.size()));
      }
      reply(r, property);
      answered_ = true;
    }
  }

  Owner mode_;
  std::size_t max_len_;
  std::atomic<int> requests_{0};
  std::atomic<bool> answered_{false};
};

// A clipboard manager of the test's own, by the freedesktop convention: it owns CLIPBOARD_MANAGER; asked to
// SAVE_TARGETS, it fetches the text and the TARGETS with one MULTIPLE request, takes the CLIPBOARD and says it
// is done; then it serves the text it saved.
class ClipboardManager final : public SelectionClient {
 public:
  ClipboardManager() : SelectionClient("CLIPBOARD_MANAGER") { start(); }
  ~ClipboardManager() override { stop(); }
  std::optional<std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // The targets the owner asked to save, and those its answer to MULTIPLE offered.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> offered() {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  std::vector<std::string> names(const std::vector<Atom>& atoms) {
    std::vector<std::string> out;
    for (Atom a : atoms) {
      char* name = a == None ? nullptr : XGetAtomName(d_, a);
      out.emplace_back(name ? name : "None");
      if (name) XFree(name);
    }
    return out;
  }
  std::vector<Atom> atoms_of(::Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w, property, 0, 64, False, AnyPropertyType, &type, &format, &items, &after, &data);
    std::vector<Atom> out;
    if (data && format == 32) out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + items);
    if (data) XFree(data);
    return out;
  }

  void run() override {
    while (auto e = next_event()) {
      if (e->type != SelectionRequest) continue;
      const auto& r = e->xselectionrequest;
      if (r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS")) {
        save(r);
      } else if (r.selection == atom("CLIPBOARD") && r.target == atom("UTF8_STRING") && saved()) {
        const auto text = *saved();
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        reply(r, r.property);
      } else {
        reply(r, None);
      }
    }
  }

  void save(const XSelectionRequestEvent& r) {
    const auto asked = names(atoms_of(r.requestor, r.property));
    const Atom pairs_property = atom("TEST_PAIRS"), text_property = atom("TEST_TEXT"),
               targets_property = atom("TEST_TARGETS");
    const Atom pairs[] = {atom("UTF8_STRING"), text_property, atom("TARGETS"), targets_property};
    XChangeProperty(d_, win_, pairs_property, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 4);
    XConvertSelection(d_, atom("CLIPBOARD"), atom("MULTIPLE"), pairs_property, win_, r.time);
    XSync(d_, False);
    while (auto e = next_event()) {
      if (e->type == SelectionNotify && e->xselection.target == atom("MULTIPLE")) break;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, win_, text_property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after, &data);
    {
      std::lock_guard lock(mutex_);
      asked_ = asked;
      offered_ = names(atoms_of(win_, targets_property));
      if (data && format == 8) saved_.emplace(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    XSetSelectionOwner(d_, atom("CLIPBOARD"), win_, CurrentTime);
    reply(r, r.property);
  }

  std::mutex mutex_;
  std::optional<std::string> saved_;
  std::vector<std::string> asked_;
  std::vector<std::string> offered_;
};

struct ClipboardX11Test : ::testing::Test {
  vtest::Child xvfb{{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"}};
  std::mutex mutex;
  std::vector<std::string> published;
  std::vector<std::unique_ptr<vtest::Child>> owners;

  void SetUp() override {
    const auto display = vtest::use_xvfb_display(xvfb);
    ASSERT_TRUE(display) << display.error();
  }
  void TearDown() override { owners.clear(); }

  std::unique_ptr<Clipboard> start(ClipboardTimings timings = {}, std::size_t max_len = CLIPBOARD_MAX_BYTES) {
    auto started = start_clipboard_thread(
        max_len,
        [this](std::string text) {
          std::lock_guard lock(mutex);
          published.push_back(std::move(text));
        },
        timings);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return published;
  }
  // Waits until the text `last` was published; then everything published so far.
  std::vector<std::string> seen_through(const std::string& last) {
    EXPECT_TRUE(vtest::eventually([&] {
      const auto now = seen();
      return !now.empty() && now.back() == last;
    })) << "never published: "
        << last.substr(0, 40);
    return seen();
  }
  static vtest::ProcessOutput paste(const std::string& target = "UTF8_STRING") {
    return vtest::run_process({"xclip", "-selection", "clipboard", "-o", "-t", target});
  }
  static bool pastes(const std::string& text) {
    const auto r = paste();
    return r.exit_code == 0 && r.out == text;
  }
  // Enabled, and known to be: the thread takes commands in order, so once this text is offered the enable
  // before it was handled.
  void enable(Clipboard& clipboard) {
    clipboard.set_enabled(true);
    clipboard.set_text("ready");
    ASSERT_TRUE(vtest::eventually([] { return pastes("ready"); }));
  }
  // A local copy that xclip serves to one reader and then ends: once it has ended, our thread has read it all.
  void copy_served(const std::string& text) {
    vtest::Child owner({"xclip", "-selection", "clipboard", "-i", "-quiet", "-loops", "1"});
    ASSERT_TRUE(owner.write_stdin(text));
    owner.close_stdin();
    owner.finish();
    EXPECT_EQ(owner.exit_code(), 0);
  }
  // A local copy: xclip keeps the selection in the foreground until the test ends it. Each copy owns the
  // selection before the next one starts, so that they come in the test's order. (Not checked by pasting:
  // xclip serves one reader in pieces at a time.)
  void copy(const std::string& text) {
    OwnerChanges changes;
    auto owner =
        std::make_unique<vtest::Child>(std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet"});
    ASSERT_TRUE(owner->write_stdin(text));
    owner->close_stdin();
    owners.push_back(std::move(owner));
    ASSERT_TRUE(vtest::eventually([&] { return changes.count() > 0; })) << "xclip never took the selection";
  }
};

TEST_F(ClipboardX11Test, ALocalCopyIsPublishedOnceAndOurOwnWriteNever) {
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  copy("abc");
  EXPECT_EQ(seen_through("abc"), (std::vector<std::string>{"abc"}));
  copy("abc");  // the same text again
  copy("def");
  EXPECT_EQ(seen_through("def"), (std::vector<std::string>{"abc", "def"}));
  copy("");  // an empty text is nothing to hand on
  copy("ghi");
  EXPECT_EQ(seen_through("ghi"), (std::vector<std::string>{"abc", "def", "ghi"}));

  // A viewer's text is written and offered; its own ownership publishes nothing back.
  clipboard->set_text("가나다");
  ASSERT_TRUE(vtest::eventually([] { return pastes("가나다"); }));
  const auto targets = paste("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  EXPECT_NE(targets.out.find("STRING"), std::string::npos) << targets.out;
  EXPECT_EQ(paste("STRING").exit_code, 1) << "Hangul has no Latin-1 form";
  copy("jkl");
  EXPECT_EQ(seen_through("jkl"), (std::vector<std::string>{"abc", "def", "ghi", "jkl"}));

  // The user's copy, then a viewer sends the same text: nothing is rewritten.
  OwnerChanges changes;
  clipboard->set_text("jkl");
  clipboard->set_text("café");
  ASSERT_TRUE(vtest::eventually([] { return pastes("café"); }));
  EXPECT_EQ(changes.count(), 1) << "only café took the selection";
  EXPECT_EQ(paste("STRING").out, "caf\xe9") << "Latin-1 where it can be";
  clipboard->set_text("café");  // the same viewer text twice is written once
  clipboard->set_text("마지막");
  ASSERT_TRUE(vtest::eventually([] { return pastes("마지막"); }));
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(ClipboardX11Test, OneMebibyteGoesBothWaysInPiecesOneByteMoreIsDropped) {
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  // Korean and ASCII, so that a piece boundary falls inside a character.
  std::string exact;
  while (exact.size() + 7 <= CLIPBOARD_MAX_BYTES) exact += "가a나";
  exact.append(CLIPBOARD_MAX_BYTES - exact.size(), 'z');
  ASSERT_EQ(exact.size(), 1048576u);

  copy_served(exact);
  copy_served(exact + "!");  // over the limit, read whole and dropped
  copy("after");
  const auto local = seen_through("after");
  ASSERT_EQ(local.size(), 2u);
  EXPECT_TRUE(local[0] == exact) << "the 1 MiB text arrives whole, " << local[0].size() << " bytes";

  OwnerChanges changes;
  clipboard->set_text(exact + "?");  // dropped
  clipboard->set_text(exact);
  ASSERT_TRUE(vtest::eventually([&] { return changes.count() == 1; }));
  const auto read = paste();
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out.size(), 1048576u);
  EXPECT_TRUE(read.out == exact);
  EXPECT_EQ(changes.count(), 1) << "the text over the limit never took the selection";
}

TEST_F(ClipboardX11Test, OwnersThatHangOrAnswerBadlyPublishNothing) {
  struct Case {
    Owner mode;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Owner::Hangs, {"next"}},     {Owner::AnswersLate, {"next"}},
      {Owner::WrongType, {"next"}}, {Owner::Latin1Only, {"café", "next"}},
      {Owner::TooLarge, {"next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    {
      std::lock_guard lock(mutex);
      published.clear();
    }
    ClipboardTimings timings;
    timings.owner_answer = std::chrono::milliseconds(100);
    auto clipboard = start(timings, 64);
    ASSERT_TRUE(clipboard);
    enable(*clipboard);
    {
      FixtureOwner owner(c.mode, 64);
      ASSERT_TRUE(vtest::eventually([&] { return owner.requests() >= 1; }));
      if (c.mode == Owner::Latin1Only) {
        ASSERT_TRUE(vtest::eventually([&] { return owner.requests() == 2; })) << "asked again for STRING";
        seen_through("café");
      }
      if (c.mode == Owner::AnswersLate) {
        // Its answer comes after the time-out; it must not be taken for the next text's.
        ASSERT_TRUE(vtest::eventually([&] { return owner.answered(); }));
      }
    }
    copy("next");
    EXPECT_EQ(seen_through("next"), c.expected);
    owners.clear();
  }
}

TEST_F(ClipboardX11Test, ACopyWhileDisabledStaysUnseenAfterEnabling) {
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  copy("before");  // disabled at start
  clipboard->set_text("not written");
  clipboard->set_enabled(true);
  // The thread takes commands in order: once this text is offered, the ones before were handled.
  clipboard->set_text("enabled");
  ASSERT_TRUE(vtest::eventually([] { return pastes("enabled"); }));
  copy("two");
  EXPECT_EQ(seen_through("two"), (std::vector<std::string>{"two"}));

  clipboard->set_enabled(false);
  clipboard->set_text("while disabled");
  copy("three");
  clipboard->set_enabled(true);
  copy("four");
  EXPECT_EQ(seen_through("four"), (std::vector<std::string>{"two", "four"}));
  EXPECT_FALSE(pastes("while disabled"));
}

TEST_F(ClipboardX11Test, ATextQueuedBeforeTheEndIsStillWritten) {
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  OwnerChanges changes;
  clipboard->set_text("last words");
  clipboard.reset();
  EXPECT_TRUE(vtest::eventually([&] { return changes.count() == 2; })) << "taken, then gone with the window";
}

TEST_F(ClipboardX11Test, ComesBackAfterEveryKillOfItsConnection) {
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  Display* d = XOpenDisplay(nullptr);
  const Atom selection = XInternAtom(d, "CLIPBOARD", False);
  for (int kill = 0; kill < 8; ++kill) {
    const auto n = std::to_string(kill);
    clipboard->set_text("viewer " + n);
    ASSERT_TRUE(vtest::eventually([&] { return pastes("viewer " + n); })) << "offered after " << kill << " kills";
    const ::Window ours = XGetSelectionOwner(d, selection);
    ASSERT_NE(ours, None);
    copy_served("local " + n);
    EXPECT_EQ(seen_through("local " + n).back(), "local " + n) << "published after " << kill << " kills";
    XKillClient(d, ours);
    XSync(d, False);
  }
  clipboard->set_text("last");
  EXPECT_TRUE(vtest::eventually([&] { return pastes("last"); }));
  XCloseDisplay(d);
}

TEST_F(ClipboardX11Test, AViewersTextIsLeftToAClipboardManagerAtTheEnd) {
  ClipboardManager manager;
  auto clipboard = start();
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  clipboard->set_text("남는 글");
  ASSERT_TRUE(vtest::eventually([] { return pastes("남는 글"); }));
  clipboard.reset();
  EXPECT_EQ(manager.saved(), "남는 글") << "taken before the window went";
  EXPECT_EQ(manager.asked(), (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}));
  const auto offered = manager.offered();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "UTF8_STRING"), offered.end()) << "TARGETS within MULTIPLE";
  EXPECT_TRUE(pastes("남는 글")) << "on the clipboard after the helper's end";
}

TEST_F(ClipboardX11Test, WithoutAClipboardManagerTheTextGoesWithTheWindowAtOnce) {
  ClipboardTimings timings;
  timings.manager_answer = std::chrono::seconds(20);
  auto clipboard = start(timings);
  ASSERT_TRUE(clipboard);
  enable(*clipboard);
  clipboard->set_text("가는 글");
  ASSERT_TRUE(vtest::eventually([] { return pastes("가는 글"); }));
  const auto before = std::chrono::steady_clock::now();
  clipboard.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "no wait for a manager";
  Display* d = XOpenDisplay(nullptr);
  EXPECT_EQ(XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)), None);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace helper::x11

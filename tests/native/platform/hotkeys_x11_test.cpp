// The X11 hot keys on a private Xvfb (run_with_xvfb.sh): key events are faked from a second
// client connection with XTest, as another program's keyboard input would arrive. Key codes are
// Xvfb's (evdev + 8).
#include "platform/hotkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#undef Status
#undef None
#undef Bool

namespace virel::platform {
namespace {

// Drives the X11 hot-key registrar with faked key events and compares what its listener reports.
// Key events go out through a second connection, other_, which also takes competing grabs; the
// reports gather in events_ while the GLib main context is pumped. So each test registers, sends
// keys, pumps and only then compares. Lock keys change state in the X server, not in the fixture,
// so a test that turns one on must turn it off again.
constexpr int kControl = 37, kDigit1 = 10, kKeyK = 45, kKp1 = 87, kCapsLock = 66, kNumLock = 77, kReturn = 36,
              kKpEnter = 104;

using Clock = std::chrono::steady_clock;
using Events = std::vector<std::pair<std::uint32_t, HotKeyState>>;

// A global, because an Xlib error handler is a plain function with no pointer to the test.
int g_last_error = 0;
// Replaces Xlib's default handler for a while, since that one ends the process on an error. Xlib
// ignores the returned value.
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

class X11HotKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before GTK is initialised. It keeps GDK from choosing another backend, such as
    // Wayland, where X key grabs would not work.
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display (run_with_xvfb.sh)";
  }
  void SetUp() override {
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
    keys_ = make_x11_hot_keys();
    // The listener holds a pointer to the fixture, which is why TearDown destroys the registrar
    // first.
    keys_->set_listener([this](std::uint32_t id, HotKeyState state) { events_.emplace_back(id, state); });
  }
  void TearDown() override {
    keys_.reset();
    // Lets events that are still queued run out before the second connection closes.
    pump_for(20);
    XCloseDisplay(other_);
  }

  void key(int keycode, bool down) {
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the event is sent without
    // one.
    XTestFakeKeyEvent(other_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    // Xlib buffers requests, so without the flush the event could sit in this connection unsent.
    XFlush(other_);
  }
  void tap(int keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  void chord(int modifier, int keycode) {
    key(modifier, true);
    tap(keycode);
    key(modifier, false);
  }
  void pump_for(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      // FALSE keeps the iteration from blocking. The inner loop empties the queue, and the short
      // sleep below keeps the wait from spinning.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Returns as soon as count events are there, or false at the deadline. It does not wait for
  // surplus events, so a test that must rule them out pumps again.
  bool pump_until(std::size_t count, int ms = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && events_.size() < count) pump_for(5);
    return events_.size() >= count;
  }
  // Another client's passive grab on the root window; the X error code it caused (0: none).
  int grab_elsewhere(int keycode, unsigned modifiers, Display* d = nullptr) {
    d = d ? d : other_;
    g_last_error = 0;
    auto old = XSetErrorHandler(record_error);
    XGrabKey(d, keycode, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // Errors arrive asynchronously. The sync makes the server answer while record_error is still
    // installed; otherwise a BadAccess could reach the old handler.
    XSync(d, False);
    XSetErrorHandler(old);
    return g_last_error;
  }

  // Plays the other program: it sends the keys and takes the competing grabs.
  Display* other_ = nullptr;
  std::unique_ptr<HotKeyRegistrar> keys_;
  // Reports in order of arrival; tests with several rounds clear it between them.
  Events events_;
};

TEST_F(X11HotKeysTest, OnePressPerPhysicalPressAndItsRelease) {
  ASSERT_TRUE(keys_->register_hot_key(HotKey{1, kHotKeyControl, "Digit1", "control+Digit1"}));
  key(kControl, true);
  key(kDigit1, true);
  pump_for(1300);  // long enough for the server's key repeat to start
  key(kDigit1, false);
  key(kControl, false);
  ASSERT_TRUE(pump_until(2));
  // Two events are already in, so this extra wait gives a stray repeat time to show up in the
  // comparison.
  pump_for(100);
  EXPECT_EQ(events_, (Events{{1, HotKeyState::pressed}, {1, HotKeyState::released}})) << "repeats dropped";

  // The modifier goes up first: the release still comes when the key itself goes up.
  events_.clear();
  key(kControl, true);
  key(kDigit1, true);
  key(kControl, false);
  pump_for(50);
  key(kDigit1, false);
  ASSERT_TRUE(pump_until(2));
  EXPECT_EQ(events_, (Events{{1, HotKeyState::pressed}, {1, HotKeyState::released}}));
}

TEST_F(X11HotKeysTest, LockVariantsAndBothEnterKeys) {
  ASSERT_TRUE(keys_->register_hot_key(HotKey{1, kHotKeyControl, "Digit1", "control+Digit1"}));
  // One registration of "Enter" has to answer for two physical keys, Return and the keypad's
  // Enter.
  ASSERT_TRUE(keys_->register_hot_key(HotKey{2, kHotKeyControl, "Enter", "control+Enter"}));
  struct Case {
    const char* name;
    std::vector<int> locks;
  };
  for (const Case& c : {Case{"plain", {}}, Case{"CapsLock", {kCapsLock}}, Case{"NumLock", {kNumLock}},
                        Case{"both locks", {kCapsLock, kNumLock}}}) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // A tap toggles a lock, so it stays on during the chords that follow.
    for (int lock : c.locks) tap(lock);
    chord(kControl, kDigit1);
    chord(kControl, kReturn);
    chord(kControl, kKpEnter);
    // Three chords with a press and a release each make six events; both Enter keys report id 2.
    EXPECT_TRUE(pump_until(6));
    EXPECT_EQ(events_, (Events{{1, HotKeyState::pressed},
                               {1, HotKeyState::released},
                               {2, HotKeyState::pressed},
                               {2, HotKeyState::released},
                               {2, HotKeyState::pressed},
                               {2, HotKeyState::released}}));
    for (int lock : c.locks) tap(lock);  // back off
    pump_for(30);
  }
}

TEST_F(X11HotKeysTest, KeypadDigitsOnlyWithNumLock) {
  ASSERT_TRUE(keys_->register_hot_key(HotKey{3, kHotKeyControl, "Numpad1", "control+Numpad1"}));
  chord(kControl, kKp1);
  // Nothing should arrive, so there is no count to wait for, only a fixed time.
  pump_for(300);
  EXPECT_TRUE(events_.empty()) << "without NumLock the key is End";
  tap(kNumLock);
  chord(kControl, kKp1);
  EXPECT_TRUE(pump_until(2));
  EXPECT_EQ(events_, (Events{{3, HotKeyState::pressed}, {3, HotKeyState::released}}));
  tap(kNumLock);
  pump_for(30);
}

TEST_F(X11HotKeysTest, HeldElsewhereIsBadAccessAndLeavesNothingGrabbed) {
  // Another program holds only the last variant (CapsLock + NumLock): the first variants are
  // grabbed before the failure shows, and must be given back.
  ASSERT_EQ(grab_elsewhere(kKeyK, ControlMask | LockMask | Mod2Mask), 0);
  auto refused = keys_->register_hot_key(HotKey{4, kHotKeyControl, "KeyK", "control+KeyK"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HotKey already registered: control+KeyK");
  // Closing a connection makes the server drop its grabs, so a separate one lets the trial grabs
  // below disappear in one step.
  Display* third = XOpenDisplay(nullptr);
  ASSERT_NE(third, nullptr);
  for (unsigned variant : {0u, unsigned(LockMask), unsigned(Mod2Mask)})
    EXPECT_EQ(grab_elsewhere(kKeyK, ControlMask | variant, third), 0) << "variant " << variant << " given back";
  XCloseDisplay(third);
  // AnyModifier releases each grab this client has on the key, whatever its modifiers.
  XUngrabKey(other_, kKeyK, AnyModifier, DefaultRootWindow(other_));
  XSync(other_, False);
  pump_for(30);

  // Free again: registered; unregistered, another program can take it.
  ASSERT_TRUE(keys_->register_hot_key(HotKey{4, kHotKeyControl, "KeyK", "control+KeyK"}));
  // BadAccess is the server's answer when another client holds the same key and modifiers, so the
  // registrar really has the grab.
  EXPECT_EQ(grab_elsewhere(kKeyK, ControlMask), BadAccess);
  ASSERT_TRUE(keys_->unregister_hot_key(4));
  EXPECT_EQ(grab_elsewhere(kKeyK, ControlMask), 0);
  XUngrabKey(other_, kKeyK, AnyModifier, DefaultRootWindow(other_));
  XSync(other_, False);
  EXPECT_FALSE(keys_->unregister_hot_key(4)) << "not registered any more";
}

TEST_F(X11HotKeysTest, UnregisteredKeysReportNothing) {
  ASSERT_TRUE(keys_->register_hot_key(HotKey{1, kHotKeyControl, "Digit1", "control+Digit1"}));
  ASSERT_TRUE(keys_->unregister_hot_key(1));
  chord(kControl, kDigit1);
  pump_for(300);
  EXPECT_TRUE(events_.empty());
  // An unknown key name is refused at once, not accepted as a hot key that could not fire.
  EXPECT_FALSE(keys_->register_hot_key(HotKey{5, kHotKeyControl, "NoSuchKey", "control+NoSuchKey"}));
}

}  // namespace
}  // namespace virel::platform

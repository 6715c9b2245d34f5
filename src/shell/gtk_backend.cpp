// GTK 3 + WebKitGTK back end. Every GTK/WebKit object is touched on the main thread only; replies
// and jobs from other threads are handed over with g_idle_add.
#include "shell/gtk_backend.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#ifdef VIREL_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

// Xlib defines Status (and friends) as macros; the project's Status is a type.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/activation_guard.hpp"
#include "platform/folders.hpp"
#include "runtime/log.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/job_queue.hpp"

namespace virel::shell {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::shell::gtk";
constexpr const char* kScheme = "app";
constexpr const char* kCaptureAtom = "_VIREL_CAPTURE_EXCLUDED";

// Carries one closure through GLib's gpointer argument. It is allocated with new where it is
// queued and freed by run_job, so it must be queued once and with that callback.
struct Job {
  std::function<void()> fn;
};

// GLib hands a signal callback nothing but its user data, so the backend and the signal number
// travel together here. The record must live as long as its source, which stays installed after it
// fires.
struct SignalSource {
  class GtkBackend* backend;
  int number;
};

// Ownership is taken before the call, so the job is freed however fn ends. G_SOURCE_REMOVE is
// required: a second call would get a freed pointer.
gboolean run_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  job->fn();
  return G_SOURCE_REMOVE;
}

// X11 carries window coordinates as 16-bit signed and sizes as 16-bit unsigned numbers: a larger
// value would wrap around on the wire, so geometry is clamped to what the protocol can say.
int x11_coordinate(double v) { return window_int_within(v, G_MINSHORT, G_MAXSHORT); }
// The lower bound is 1 because GTK refuses to resize a window to zero or less. The upper bound
// stays at the signed limit, so a requested width of 40000 becomes 32767.
int x11_length(double v) { return window_int_within(v, 1, G_MAXSHORT, 1); }

// Returns a new reference that the caller must release, or null when the width is 0 or the byte
// count does not match four bytes per pixel: a 16 by 16 icon needs exactly 1024 bytes. The
// multiplication is done in size_t so that large dimensions do not wrap in a narrower type.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) return nullptr;
  // gdk_pixbuf_new_from_data uses the pixels in place, so it gets a copy of its own, which the
  // callback frees with the pixbuf. The caller's image may go away earlier.
  auto* copy = static_cast<guchar*>(g_memdup2(image.rgba.data(), image.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                  [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

class GtkBackend;

// The state of one window that GTK does not keep for us. The address is the user data of the
// window's signals and idle sources, so the record must not move; the unique_ptr in windows_ sees
// to that. The window and view belong to GTK, while the reference to content is the record's own
// and is dropped when on_destroy has the record freed.
struct NativeWindow {
  GtkBackend* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Kept as requested; clamping happens in apply_hints. A maximum of 0 in one direction means no
  // limit in that direction.
  std::optional<Size> min_size, max_size;
  bool keep_above = false;
  bool capture_excluded = false;
  bool skip_taskbar = false;
  bool transparent = false;
  // How the window was built, not what GTK is set to at the moment. A focus hold changes GTK's
  // setting and leaves this alone, since the release reads it to restore the window.
  bool accept_focus = true;
  // The last state reported through on_window_state. minimize() does not set it, because the
  // window manager may act later or not at all.
  bool minimized = false;
  // A restore was asked of the window manager and it has not answered with a state change yet.
  // X restores a window asynchronously: until the answer arrives the window reads as restored,
  // so that a caller checking the window right after asking does not see the old state.
  bool restore_pending = false;
  bool maximized = false;
  // Checked by maximize() and passed to the window manager by apply_functions, so both the program
  // and the title bar follow it.
  bool maximizable = true;
  guint refresh_source = 0;  // a pending redraw_page_afresh
};

class GtkBackend final : public Backend {
 public:
  // The constructing thread is recorded as the main thread, so this must run on the thread that
  // will call run(), and after GTK has been initialised.
  GtkBackend() : main_thread_(std::this_thread::get_id()) {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkBackend::on_scheme_request, this, nullptr);
    // Editable text asking for spell checking (the e-mail message editor) gets it, in the languages
    // of the user's locale for which a dictionary is installed.
    webkit_web_context_set_spell_checking_enabled(context_, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // A secure scheme lets the pages count as a secure context, as https pages do; CORS support
    // lets them fetch from the scheme across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    settings_ = webkit_settings_new();
    // Views are therefore painted without accelerated compositing, which is the condition
    // redraw_page_afresh is written for. Changing the policy means looking at that method again.
    webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings_, TRUE);
#endif
    webkit_settings_set_enable_javascript(settings_, TRUE);
    // There are no default settings without a screen; dark_ then stays false. The theme is read
    // before the handlers are connected, so on_theme_notify has a starting value to compare with.
    if (GtkSettings* gtk = gtk_settings_get_default()) {
      dark_ = theme_is_dark(gtk);
      g_signal_connect(gtk, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_notify), this);
      g_signal_connect(gtk, "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), this);
    }
    webkit_settings_set_javascript_can_access_clipboard(settings_, FALSE);
  }

  void attach(BackendHost* host) override { host_ = host; }
  // False on the main thread too while the loop is not running. A page reply given before run()
  // therefore goes out as an idle job and is sent once the loop turns.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_ && running_; }

  // The closure waits in jobs_, not in a GLib source; the second argument is the wake-up that
  // schedules run_jobs. Adding an idle source is allowed from any thread, which is what lets other
  // threads call this.
  Status post(std::function<void()> job) override {
    return jobs_.post(std::move(job), [this] { g_idle_add_full(G_PRIORITY_DEFAULT, run_jobs, this, nullptr); });
  }

  // Blocks until the loop ends and returns the code given to request_exit, or 0 when there was
  // none.
  int run(std::function<void()> on_ready) override {
    running_ = true;
    // Queued rather than called, so on_ready runs inside the loop, where is_main_thread() is true.
    // High priority puts it ahead of jobs posted earlier at default priority.
    if (on_ready) g_idle_add_full(G_PRIORITY_HIGH, run_job, new Job{std::move(on_ready)}, nullptr);
    // A desktop logout (SIGTERM) or Ctrl+C (SIGINT) ends the loop like Quit does, so the exit
    // path runs instead of the process vanishing mid-write.
    for (int number : {SIGTERM, SIGINT}) g_unix_signal_add(number, on_unix_signal, new SignalSource{this, number});
    // An exit asked for before this point has nothing to quit yet, so the loop must not be entered
    // at all; otherwise the request could be lost.
    if (!exit_code_) gtk_main();
    running_ = false;
    // Jobs that the loop will never run are answered now (dropped), and later posts fail.
    jobs_.close();
    // The exit path may still wait (bounded) on writes: a window left mapped would look frozen.
    for (auto& [_, w] : windows_) gtk_widget_hide(w->window);
    // Hiding only queues requests in Xlib's buffer, and the loop that would send them has ended.
    // Without the flush the windows could stay on screen during the exit path.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    return exit_code_.value_or(0);
  }

  // The first code wins: after request_exit(0) a later request_exit(3) returns early and run()
  // still gives 0. The lock makes that choice single when two threads ask at once.
  void request_exit(int code) override {
    {
      std::lock_guard lock(exit_mutex_);
      if (exit_code_) return;
      exit_code_ = code;
    }
    // gtk_main_quit has to act on the loop of the main thread, so it is sent there as an idle
    // callback, ahead of ordinary jobs. The level check covers a callback that is dispatched while
    // no gtk_main is active, where quitting would be an error.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
  }

  Status create_window(const WindowSettings& s) override;
  // Reads the locked copy and not windows_, so it needs no main thread. Labels are added after the
  // record and removed before it, so a label seen here had a record at that moment; it may be gone
  // by the time a posted job runs.
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(std::string(label));
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(labels_mutex_);
    return {labels_.begin(), labels_.end()};
  }
  Result<WindowState> window_state(std::string_view label) const override;
  // Also restores a minimised window, since showing alone leaves it iconified. The hold on input
  // is timed and shared with minimize(), see release_focus_hold_later.
  Status show(std::string_view label) override {
    return with(label, [this](NativeWindow& w) {
      // Under the activation guard the window maps without taking the focus (user time 0). A window
      // manager may still focus a normal (not utility) window that accepts input when it maps, so
      // the window also refuses input until the map has settled.
      const bool guarded = platform::activation_guard_active();
      // Saved because windows differ: one created with focus off must keep that setting after a
      // guarded show.
      const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(w.window));
      if (guarded) {
        gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
        if (w.accept_focus) {
          gtk_window_set_accept_focus(GTK_WINDOW(w.window), FALSE);
          release_focus_hold_later();
        }
      }
      gtk_widget_show_all(w.window);
      // The flag is raised just for a window known to be minimised. For others no iconify change
      // would follow to clear it.
      if (w.minimized) {
        w.restore_pending = true;
        gtk_window_deiconify(GTK_WINDOW(w.window));
      }
      // GTK reads this flag while it maps the window, inside gtk_widget_show_all, so the old value
      // can return at once. The refusal of input has to last longer, because the window manager
      // decides about focus later.
      if (guarded) gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focus_on_map);
    });
  }
  Status hide(std::string_view label) override { return with(label, [](NativeWindow& w) { gtk_widget_hide(w.window); }); }
  Status close(std::string_view label) override {
    // Destroying emits "destroy" at once, so on_destroy takes the record out of windows_ while
    // with() is still inside this call. That works because the record itself is freed later, from
    // an idle callback, and with() does not touch it again.
    return with(label, [](NativeWindow& w) { gtk_widget_destroy(w.window); });
  }
  Status focus(std::string_view label) override {
    if (platform::activation_guard_active()) return fail("focus refused: the activation guard is held");
    return with(label, [](NativeWindow& w) {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      // Window managers compare this time with the user's last action, and a missing time can make
      // them refuse the focus. Asking the X server gives a current one; a window that is not
      // realised has nothing to ask with.
      guint32 time = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window), time);
    });
  }
  Status minimize(std::string_view label) override {
    // X11 has no hook that blocks activation: under the activation guard the program's other
    // windows refuse the input focus for a moment, so the window manager hands the focus back to
    // another application instead of one of ours while the window goes away.
    const bool guarded = platform::activation_guard_active();
    return with(label, [this, guarded](NativeWindow& w) {
      if (guarded) hold_focus_off_others(w);
      // Withdraws a restore that is still unanswered. Left set, it would make window_state report
      // the window as not minimised although the latest request was to minimise it.
      w.restore_pending = false;
      gtk_window_iconify(GTK_WINDOW(w.window));
    });
  }
  Status unminimize(std::string_view label) override {
    return with(label, [](NativeWindow& w) {
      if (w.minimized) w.restore_pending = true;
      gtk_window_deiconify(GTK_WINDOW(w.window));
    });
  }
  Status maximize(std::string_view label) override {
    return with(label, [](NativeWindow& w) {
      // On a window that may not be maximised this does nothing and still reports success; an
      // error means just that the label is unknown.
      if (w.maximizable) gtk_window_maximize(GTK_WINDOW(w.window));
    });
  }
  Status unmaximize(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); });
  }
  Status set_maximizable(std::string_view label, bool on) override {
    return with(label, [on](NativeWindow& w) {
      w.maximizable = on;
      apply_functions(w);
    });
  }
  Status set_resizable(std::string_view label, bool on) override {
    return with(label, [on](NativeWindow& w) { gtk_window_set_resizable(GTK_WINDOW(w.window), on); });
  }
  Status set_min_size(std::string_view label, std::optional<Size> size) override {
    return with(label, [size](NativeWindow& w) {
      w.min_size = size;
      apply_hints(w);
    });
  }
  Status set_max_size(std::string_view label, std::optional<Size> size) override {
    return with(label, [size](NativeWindow& w) {
      w.max_size = size;
      apply_hints(w);
    });
  }
  Status set_title(std::string_view label, const std::string& title) override {
    return with(label, [&title](NativeWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    return with(label, [on](NativeWindow& w) {
      w.keep_above = on;
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    });
  }
  Status set_position(std::string_view label, Position p) override {
    return with(label, [p](NativeWindow& w) {
      gtk_window_move(GTK_WINDOW(w.window), x11_coordinate(p.x), x11_coordinate(p.y));
    });
  }
  Status set_size(std::string_view label, Size s) override {
    return with(label, [s](NativeWindow& w) {
      gtk_window_resize(GTK_WINDOW(w.window), x11_length(s.width), x11_length(s.height));
    });
  }
  Status set_skip_taskbar(std::string_view label, bool skip) override {
    return with(label, [skip](NativeWindow& w) {
      w.skip_taskbar = skip;
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip);
    });
  }
  Status set_content_protected(std::string_view label, bool on) override {
    return with(label, [on](NativeWindow& w) {
      // Stored first, so that on_realize can write it later if the window has no X window yet.
      w.capture_excluded = on;
      record_capture_flag(w);
    });
  }
  Status set_icon(std::string_view label, const RgbaImage& icon) override {
    return with(label, [&icon](NativeWindow& w) {
      // The window takes its own reference, so the one from pixbuf_from is released here. An image
      // with the wrong byte count leaves the current icon in place.
      if (GdkPixbuf* pixbuf = pixbuf_from(icon)) {
        gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf);
        g_object_unref(pixbuf);
      }
    });
  }
  Status center(std::string_view label) override {
    return with(label, [](NativeWindow& w) { gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER); });
  }
  Status start_dragging(std::string_view label) override {
    return with(label, [](NativeWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      // No GDK button event is at hand when the drag is asked for, so it starts from the pointer's
      // present position on the screen and is declared as a drag with button 1.
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Status refresh_surface(std::string_view label) override {
    return with(label, [](NativeWindow& w) {
      // An opaque window paints over its old pixels, so it needs no fresh buffer. A nonzero source
      // means a redraw is already queued and will cover this request. The raw pointer handed over
      // below stays valid because on_destroy removes a pending source.
      if (!w.transparent || w.refresh_source) return;
      // At idle priority, after the events and redraws already queued: the requests of one turn
      // (several popups closing at once) share the one redraw.
      w.refresh_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkBackend::redraw_page_afresh, &w, nullptr);
    });
  }
  std::vector<MonitorInfo> monitors() const override {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // X may have no primary monitor set. The first one is then reported as primary, so a non-empty
    // list has a primary entry to place windows on.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{}, wa{};
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      // A monitor without a model name is called by its index, for instance monitor-1 for the
      // second one.
      const char* model = gdk_monitor_get_model(m);
      out.push_back(MonitorInfo{model ? model : ("monitor-" + std::to_string(i)),
                                {double(g.x), double(g.y)}, {double(g.width), double(g.height)},
                                {double(wa.x), double(wa.y)}, {double(wa.width), double(wa.height)},
                                double(gdk_monitor_get_scale_factor(m)), m == primary || (!primary && i == 0)});
    }
    return out;
  }
  Result<Position> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Position{double(x), double(y)};
  }
  Status deliver(std::string_view label, std::uint64_t callback_id, const Json& message) override;
  void eval(std::string_view label, const std::string& script, std::function<void(Result<Json>)> done) override;

  Status create_tray(const TraySpec& tray) override;
  // There is one tray icon at most, so the id is compared with a single stored one. The tray
  // methods use this as their check that an icon exists.
  bool has_tray(std::string_view id) const override { return tray_ && tray_id_ == id; }
  Status tray_set_visible(std::string_view id, bool visible) override;
  Status tray_set_tooltip(std::string_view id, const std::string& tooltip) override;
  Status tray_set_icon(std::string_view id, const std::optional<RgbaImage>& icon) override;
  Status tray_set_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) override;
  // Gives back the values last accepted by the setters, copied from tray_shown_; nothing is read
  // back from the indicator.
  Result<TraySpec> tray_snapshot(std::string_view id) const override {
    if (!has_tray(id)) return fail("tray icon not found");
    return tray_shown_;
  }
  Result<bool> tray_visible(std::string_view id) const override {
    if (!has_tray(id)) return fail("tray icon not found");
    return tray_visible_;
  }

 private:
  // Changes GTK's setting only and leaves the record's accept_focus as it is, so that the release
  // can tell which windows took input before. Windows that never accept focus are left out.
  void hold_focus_off_others(const NativeWindow& except) {
    for (auto& [label, w] : windows_)
      if (w.get() != &except && w->accept_focus) gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
    release_focus_hold_later();
  }

  // After a while every window accepts input again as it was built to, unless a newer hold began.
  void release_focus_hold_later() {
    // Each hold has its own number. The timer compares it with focus_hold_ when it fires to learn
    // whether it is still the latest.
    struct Release {
      GtkBackend* self;
      std::uint64_t hold;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFocusHoldMs,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Release*>(data);
          // With hold 1 at 0 ms and hold 2 at 600 ms, the timer at 1000 ms finds focus_hold_ at 2
          // and does nothing, and the one at 1600 ms restores the windows. Without the check the
          // first timer would cut the second hold short.
          if (r->self->focus_hold_ == r->hold)
            for (auto& [label, w] : r->self->windows_)
              gtk_window_set_accept_focus(GTK_WINDOW(w->window), w->accept_focus);
          return G_SOURCE_REMOVE;
        },
        new Release{this, ++focus_hold_}, [](gpointer data) { delete static_cast<Release*>(data); });
  }
  // The common path of the label methods: finds the record, runs f on it at once and reports
  // success whatever f did. The reference must not be used after f returns, since f may destroy
  // the window. It reads windows_ without a lock and so belongs on the main thread.
  template <class F>
  Status with(std::string_view label, F&& f) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found: " + std::string(label));
    f(*it->second);
    return {};
  }
  // GTK replaces the whole set of hints on each call, so both limits are rebuilt from the record
  // even when one changed. With neither set the mask is 0 and earlier limits are lifted.
  static void apply_hints(NativeWindow& w) {
    GdkGeometry g{};
    int mask = 0;
    if (w.min_size) {
      g.min_width = x11_length(w.min_size->width);
      g.min_height = x11_length(w.min_size->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_size) {
      // GTK has no way to limit one direction only, so the open one gets the largest size X can
      // carry: a maximum of 800 by 0 becomes 800 by 32767.
      g.max_width = w.max_size->width > 0 ? x11_length(w.max_size->width) : G_MAXSHORT;
      g.max_height = w.max_size->height > 0 ? x11_length(w.max_size->height) : G_MAXSHORT;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, mask ? &g : nullptr, static_cast<GdkWindowHints>(mask));
  }
  // Does nothing before the window is realised, as there is no X window to hold the property;
  // on_realize calls it again then.
  static void record_capture_flag(NativeWindow& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (!gw) return;
    // For format 32 GDK reads the data as C longs, which take 8 bytes on 64-bit systems. A 32-bit
    // integer here would make it read past the variable.
    gulong value = w.capture_excluded ? 1 : 0;
    gdk_property_change(gw, gdk_atom_intern_static_string(kCaptureAtom), gdk_atom_intern_static_string("CARDINAL"), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&value), 1);
  }

  static gboolean run_jobs(gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    // One turn runs everything queued so far, so a later wake-up may find nothing left to do.
    for (auto& job : self->jobs_.take_all()) job();
    return G_SOURCE_REMOVE;
  }
  // GLib calls this from the loop and not from the signal handler itself, so the host may lock,
  // allocate and log. The host decides about the exit. The source stays installed so that a
  // repeated signal is reported as well.
  static gboolean on_unix_signal(gpointer data) {
    auto* source = static_cast<SignalSource*>(data);
    if (source->backend->host_) source->backend->host_->on_exit_signal(source->number);
    return G_SOURCE_CONTINUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static void on_realize(GtkWidget*, gpointer);
  static gboolean redraw_page_afresh(gpointer);
  // The window manager's offer of maximise follows the window's flag (GDK_FUNC_ALL with a bit set
  // means "all but that"); an unrealised window gets it on realize.
  static void apply_functions(NativeWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return;
    gdk_window_set_functions(gdk, w.maximizable ? GDK_FUNC_ALL
                                                : static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
  // Dark when the desktop asks applications for a dark theme or its theme's name says so.
  static bool theme_is_dark(GtkSettings* gtk) {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    // The match is on the end of the name and on these spellings: Adwaita-dark and Adwaita:dark
    // count as dark, a theme called Darkness does not. The name may be null, which counts as not
    // dark.
    const bool named_dark = name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark") ||
                                     g_str_has_suffix(name, ":dark"));
    g_free(name);
    return prefer_dark || named_dark;
  }
  static void on_theme_notify(GObject* gtk, GParamSpec*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    const bool dark = theme_is_dark(GTK_SETTINGS(gtk));
    // Two properties lead here and one theme switch can change both, so windows are told only when
    // the outcome differs. dark_ is updated before the host is called, so that window_state
    // already gives the new value in its handler.
    if (dark == self->dark_) return;
    self->dark_ = dark;
    if (!self->host_) return;
    WindowEvent e{WindowEventKind::theme_changed};
    e.dark = dark;
    // The labels are copied first because a handler may open or close windows, which would break a
    // loop running over windows_ itself.
    std::vector<std::string> labels;
    for (const auto& [label, _] : self->windows_) labels.push_back(label);
    for (const auto& label : labels) self->host_->on_window_event(label, e);
  }

  BackendHost* host_ = nullptr;
  bool dark_ = false;
  std::thread::id main_thread_;
  std::atomic<bool> running_{false};
  JobQueue jobs_;
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  // Used on the main thread without a lock. Signal handlers hold raw pointers to the records, so a
  // record leaves the map in on_destroy and is freed after the signal has ended.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  // The latest focus hold of a guarded minimise; only its own timer gives the focus back.
  std::uint64_t focus_hold_ = 0;
  static constexpr guint kFocusHoldMs = 1000;
  // Guards labels_, which repeats the keys of windows_ for other threads. create_window and
  // on_destroy must keep the two in step.
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;

  // Tray.
  std::string tray_id_;
  bool tray_visible_ = false;
  bool tray_ = false;
  std::map<std::string, TrayMenuItem> tray_items_;
#ifdef VIREL_HAVE_APPINDICATOR
  AppIndicator* indicator_ = nullptr;
#endif
  GtkWidget* tray_menu_ = nullptr;
  int tray_icon_serial_ = 0;
  TraySpec tray_shown_;  // what the tray was last given
  std::string tray_icon_dir_;
};

// ---- pages ----

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Without a host the page gets a plain 500 answer instead of a request that stays open.
  AssetResponse r = self->host_ ? self->host_->serve_asset(path ? path : "/")
                                : AssetResponse{500, "text/plain", "no host", {{"Content-Type", "text/plain"}}};
  // g_bytes_new copies the body, so WebKit can read the stream after r has gone out of scope.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  // The header set replaces every header, Content-Type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers, which is why they are missing from the releases at the
  // end.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, "app://"); }

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
      log::warn(kTarget, "navigation away from the program's pages refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  GtkBackend* self = w->owner;
  // The origin is judged by the view's address when the message arrives. A foreign one is not
  // dropped here: the host gets the flag and decides.
  const bool own_origin = is_own_uri(webkit_web_view_get_uri(w->view));
  std::string body;
  // A message that is not a string reaches the host as an empty body, and still gets its reply
  // from there.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    body = text ? text : "";
    g_free(text);
  }
  // The answer usually comes after this handler has returned, so the reply and its context are
  // kept alive here. finish releases both, which means it must run once for each message: a second
  // run would release them again.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  // Shared because a std::function must be copyable; all copies of finish then refer to the same
  // two references.
  auto pending = std::make_shared<Pending>(Pending{reply, js});
  auto finish = [pending](bool ok, Json answer) {
    // Failures go back as an ordinary value too: ok is written into the text, and the promise on
    // the page resolves in either case.
    std::string text = bridge_reply_text(ok, std::move(answer));
    JSCValue* result = jsc_value_new_string(pending->js, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
  };
  Reply r([self, finish](bool ok, Json answer) {
    // JavaScriptCore values and the WebKit reply belong to the main thread. An answer given there
    // is sent at once; one from another thread moves into a job.
    if (self->is_main_thread()) return finish(ok, std::move(answer));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job,
                    new Job{[finish, ok, answer = std::move(answer)]() mutable { finish(ok, std::move(answer)); }},
                    nullptr);
  });
  if (self->host_) self->host_->on_page_message(w->label, own_origin, body, std::move(r));
  return TRUE;
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // Also reports reloads and later navigation. create_window gives a notice of its own before the
  // first load, so the host can hear of the same page more than once.
  if (event == WEBKIT_LOAD_STARTED && w->owner->host_) w->owner->host_->on_page_loading(w->label);
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  GtkBackend* self = w->owner;
  // Copied because the record leaves the map below, while the label is still needed for the host.
  const std::string label = w->label;
  {
    std::lock_guard lock(self->labels_mutex_);
    self->labels_.erase(label);
  }
  // The record is taken out before the host hears of it, so in its handler the label is already
  // unknown and free for a new window.
  auto node = self->windows_.extract(label);
  if (self->host_) self->host_->on_window_event(label, WindowEvent{WindowEventKind::destroyed});
  // The queued redraw holds a pointer to this record and would otherwise run on a destroyed view
  // and, later, on freed memory.
  if (w->refresh_source) {
    g_source_remove(w->refresh_source);
    w->refresh_source = 0;
  }
  if (node) {
    // GTK is still inside the destroy emission: free the record afterwards.
    NativeWindow* raw = node.mapped().release();
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer p) -> gboolean {
      auto* nw = static_cast<NativeWindow*>(p);
      if (nw->content) g_object_unref(nw->content);
      delete nw;
      return G_SOURCE_REMOVE;
    }, raw, nullptr);
  }
}

// GTK sends this event for size changes as well as moves, so the host may get a moved event with
// an unchanged position. FALSE lets GTK go on with its own layout.
gboolean GtkBackend::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (w->owner->host_) {
    WindowEvent moved{WindowEventKind::moved};
    moved.position = {static_cast<double>(e->x), static_cast<double>(e->y)};
    w->owner->host_->on_window_event(w->label, moved);
  }
  return FALSE;
}

// Runs before GTK's own handler, so gtk_window_is_active, and with it window_state, may still give
// the old answer during the host call; the event's flag is the current one. FALSE is needed for
// GTK's handler to run at all.
gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  WindowEvent e{WindowEventKind::focused};
  e.focused = true;
  if (w->owner->host_) w->owner->host_->on_window_event(w->label, e);
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  WindowEvent e{WindowEventKind::focused};
  e.focused = false;
  if (w->owner->host_) w->owner->host_->on_window_event(w->label, e);
  return FALSE;
}

gboolean GtkBackend::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Tied to the changed bits, not to the new state: a maximise or focus change arriving in between
  // says nothing about the restore and must not end the wait.
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) w->restore_pending = false;
  w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Without accelerated compositing, WebKit keeps the page's pixels in its own buffer and lays each
// update over the old pixels there instead of replacing them. Where the new content is transparent
// (a closed popup over the clear window, the other tab's lines under a translucent panel) the old
// pixels stay visible, and no GTK redraw helps: it repaints the same buffer. WebKit starts a fresh
// buffer when the view's size changes, so the view is given one pixel more for a moment and then
// its size again, and the page draws itself in full into a clean buffer. The page asks for this
// when something of it closes; nothing here runs on its own.
gboolean GtkBackend::redraw_page_afresh(gpointer data) {
  auto& w = *static_cast<NativeWindow*>(data);
  // Cleared first because the source ends with this call on every path. A stale id would make
  // refresh_surface ignore all later requests and on_destroy remove a source that is gone.
  w.refresh_source = 0;
  GtkWidget* view = GTK_WIDGET(w.view);
  if (w.minimized || !gtk_widget_get_visible(w.window) || !gtk_widget_get_mapped(view)) return G_SOURCE_REMOVE;
  GtkAllocation size;
  gtk_widget_get_allocation(view, &size);
  // GTK widgets have a size of 1 by 1 before their first real layout, and there is no drawn page
  // to renew then.
  if (size.width <= 1 || size.height <= 1) return G_SOURCE_REMOVE;
  GtkAllocation taller = size;
  // A view of 800 by 600 goes to 800 by 601 and back. Both steps happen in one callback, so the
  // loop paints nothing at the odd size.
  taller.height += 1;
  gtk_widget_size_allocate(view, &taller);
  gtk_widget_size_allocate(view, &size);
  return G_SOURCE_REMOVE;
}

// Applies what needs an X window. create_window connects this before it realises the window, so
// the capture property is in place before the window is first mapped.
void GtkBackend::on_realize(GtkWidget*, gpointer data) {
  auto& w = *static_cast<NativeWindow*>(data);
  record_capture_flag(w);
  if (!w.maximizable) apply_functions(w);
}

// Builds the window in an order that matters: visual and hints before realising, the signals and
// the entry in windows_ before loading, and showing at the very end. Returns without creating
// anything if the label is taken.
Status GtkBackend::create_window(const WindowSettings& s) {
  if (windows_.contains(s.label)) return fail("a window with label `" + s.label + "` already exists");
  auto w = std::make_unique<NativeWindow>();
  w->owner = this;
  w->label = s.label;
  w->keep_above = s.always_on_top;
  w->capture_excluded = s.content_protected;
  w->skip_taskbar = s.skip_taskbar;
  w->transparent = s.transparent;
  w->accept_focus = s.focusable;
  // One missing dimension is stored as 0, which apply_hints treats as no real limit: a minimum
  // width of 400 alone gives a minimum of 400 by 1, a maximum width of 400 alone leaves the height
  // open.
  if (s.min_width || s.min_height) w->min_size = Size{s.min_width.value_or(0), s.min_height.value_or(0)};
  if (s.max_width || s.max_height) w->max_size = Size{s.max_width.value_or(0), s.max_height.value_or(0)};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_wmclass(GTK_WINDOW(window), s.label.c_str(), "virel-assistant");
  gtk_window_set_default_size(GTK_WINDOW(window), x11_length(s.width), x11_length(s.height));
  gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), s.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), s.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), s.focus);
  gtk_window_set_accept_focus(GTK_WINDOW(window), s.focusable);
  gtk_window_set_deletable(GTK_WINDOW(window), s.closable);
  // Centring wins over a position, and a position counts only when both coordinates are given;
  // otherwise the window manager places the window.
  if (s.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  else if (s.x && s.y) gtk_window_move(GTK_WINDOW(window), x11_coordinate(*s.x), x11_coordinate(*s.y));
  apply_hints(*w);
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual cannot be changed once the window is realised. A screen without an alpha visual
    // gives null, and the window keeps the ordinary one. Marking the window app-paintable stops
    // GTK from filling the background with the theme's colour.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  // Each window has its own manager, so the record passed as user data tells on_script_message
  // which window a message came from. This reference is kept until the record is freed.
  w->content = webkit_user_content_manager_new();
  std::string script = host_ ? host_->init_script() : std::string();
  // Injected before the page's own scripts run, and into the top frame only, so embedded frames do
  // not get the bridge.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandlerName, nullptr);
  // The part after the two colons must equal kMessageHandlerName; with another name the signal
  // would never reach this handler.
  g_signal_connect(w->content, "script-message-with-reply-received::virel", G_CALLBACK(on_script_message), w.get());

  // The first view starts the web process; every later one shares it.
  WebKitWebView* related = nullptr;
  for (auto& [_, other] : windows_)
    if (other->view) {
      related = other->view;
      break;
    }
  GtkWidget* view;
  if (related) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w->content,
                                   "settings", settings_, nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->content,
                                   "settings", settings_, nullptr));
  }
  w->view = WEBKIT_WEB_VIEW(view);
  if (s.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), w.get());

  NativeWindow* raw = w.get();
  // Entered before loading, realising and showing, because those can emit signals whose host
  // handlers look the window up by its label.
  windows_[s.label] = std::move(w);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(s.label);
  }
  if (host_) host_->on_page_loading(s.label);
  const std::string uri = std::string(kScheme) + "://localhost/" + s.url;
  webkit_web_view_load_uri(raw->view, uri.c_str());
  gtk_widget_show(view);
  // Done for hidden windows too: it creates the X window, so native_id, the capture property and
  // the window functions exist before the first show.
  gtk_widget_realize(window);
  if (s.visible) gtk_widget_show_all(window);
  return {};
}

// Mixes live GTK values with those kept in the record. The latter cover what GTK 3 has no getter
// for, such as keep-above, and what the window manager reports through signals. native_id is
// filled in only for a realised window.
Result<WindowState> GtkBackend::window_state(std::string_view label) const {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return fail("window not found: " + std::string(label));
  const NativeWindow& w = *it->second;
  WindowState st;
  st.label = w.label;
  st.title = gtk_window_get_title(GTK_WINDOW(w.window)) ? gtk_window_get_title(GTK_WINDOW(w.window)) : "";
  st.visible = gtk_widget_get_visible(w.window);
  st.focused = gtk_window_is_active(GTK_WINDOW(w.window));
  st.minimized = w.minimized && !w.restore_pending;
  st.maximized = w.maximized;
  st.resizable = gtk_window_get_resizable(GTK_WINDOW(w.window));
  st.maximizable = w.maximizable;
  st.decorated = gtk_window_get_decorated(GTK_WINDOW(w.window));
  st.keep_above = w.keep_above;
  st.skip_taskbar = w.skip_taskbar;
  st.capture_excluded = w.capture_excluded;
  st.transparent = w.transparent;
  st.accept_focus = w.accept_focus;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  st.x = x;
  st.y = y;
  st.width = width;
  st.height = height;
  st.min_size = w.min_size;
  st.max_size = w.max_size;
  st.dark_theme = dark_;
  const char* uri = webkit_web_view_get_uri(w.view);
  st.url = uri ? uri : "";
  if (GdkWindow* gw = gtk_widget_get_window(w.window)) st.native_id = GDK_WINDOW_XID(gw);
  st.scale = gtk_widget_get_scale_factor(w.window);
  return st;
}

// Success means that the call was handed to WebKit, not that the page handled it: no callback is
// given, and the script does nothing if the page has no bridge object.
Status GtkBackend::deliver(std::string_view label, std::uint64_t callback_id, const Json& message) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return fail("window not found: " + std::string(label));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // JavaScript numbers are doubles, so the id is sent as one; it stays exact up to 2 to the power
  // of 53.
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(callback_id)));
  // The message travels as an argument and is parsed in the page. Pasting it into the script text
  // would need escaping and could change the code that runs.
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(bridge_text(message).c_str()));
  webkit_web_view_call_async_javascript_function(
      it->second->view, "if (window.__VIREL_IPC__) window.__VIREL_IPC__.dispatch(id, JSON.parse(message));", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

// Calls done once: at once for an unknown label, otherwise from the main loop when the script has
// finished. The script is the body of a function, so "return 1 + 1" gives 2, while "1 + 1" gives
// null.
void GtkBackend::eval(std::string_view label, const std::string& script, std::function<void(Result<Json>)> done) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return done(fail("window not found: " + std::string(label)));
  auto* callback = new std::function<void(Result<Json>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      it->second->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback over first, so that it is freed on the error path as well.
        std::unique_ptr<std::function<void(Result<Json>)>> cb(static_cast<std::function<void(Result<Json>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          return (*cb)(fail(text));
        }
        // Null stands for three outcomes that all count as success: undefined, null, and a value
        // whose text cannot be parsed as JSON.
        Json out = nullptr;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            if (auto parsed = parse_bridge_json(text)) out = std::move(*parsed);
            g_free(text);
          }
        }
        g_object_unref(value);
        (*cb)(out);
      },
      callback);
}

// ---- tray ----

Status GtkBackend::create_tray(const TraySpec& tray) {
#ifdef VIREL_HAVE_APPINDICATOR
  auto runtime = platform::runtime_dir();
  if (!runtime) return fail(runtime.error());
  std::filesystem::path dir = *runtime / platform::kBundleIdentifier / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  tray_icon_dir_ = dir.string();
  indicator_ = app_indicator_new_with_path(tray.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           tray_icon_dir_.c_str());
  if (!indicator_) return fail("tray: indicator could not be created");
  // Set before the setters below, since each of them starts with has_tray and would otherwise
  // refuse.
  tray_ = true;
  tray_id_ = tray.id;
  tray_shown_.id = tray.id;
  // An indicator is not shown without a menu, so a failure here ends the call. The icon and the
  // tooltip are optional, and their results are dropped on purpose.
  if (auto s = tray_set_menu(tray.id, tray.menu); !s) return s;
  (void)tray_set_icon(tray.id, tray.icon);
  (void)tray_set_tooltip(tray.id, tray.tooltip);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_visible_ = true;
  return {};
#else
  (void)tray;
  return fail("tray: no indicator support in this build");
#endif
}

Status GtkBackend::tray_set_visible(std::string_view id, bool visible) {
  if (!has_tray(id)) return fail("tray icon not found");
#ifdef VIREL_HAVE_APPINDICATOR
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
#endif
  tray_visible_ = visible;
  return {};
}

Status GtkBackend::tray_set_tooltip(std::string_view id, const std::string& tooltip) {
  if (!has_tray(id)) return fail("tray icon not found");
#ifdef VIREL_HAVE_APPINDICATOR
  // Indicators have no tooltip of their own; the title is the closest text they offer.
  app_indicator_set_title(indicator_, tooltip.c_str());
#endif
  tray_shown_.tooltip = tooltip;
  return {};
}

Status GtkBackend::tray_set_icon(std::string_view id, const std::optional<RgbaImage>& icon) {
  if (!has_tray(id)) return fail("tray icon not found");
#ifdef VIREL_HAVE_APPINDICATOR
  if (!icon) {
    app_indicator_set_icon_full(indicator_, "", "");
    tray_shown_.icon.reset();
    return {};
  }
  GdkPixbuf* pixbuf = pixbuf_from(*icon);
  // Checked before the serial goes up and before anything is written, so a bad image leaves the
  // current icon and the snapshot as they were.
  if (!pixbuf) return fail("tray: icon image is not valid");
  // The indicator takes icons by name from a theme folder: write a fresh file per change.
  const std::string name = "virel-tray-" + std::to_string(++tray_icon_serial_);
  const std::string path = tray_icon_dir_ + "/" + name + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "save failed";
    if (error) g_error_free(error);
    return fail("tray: " + text);
  }
  app_indicator_set_icon_full(indicator_, name.c_str(), "");
  // Recorded after the file has been saved and the indicator switched, so tray_snapshot does not
  // show an icon that failed.
  tray_shown_.icon = icon;
  // The old file goes only after the indicator points to the new one: the third icon is written as
  // virel-tray-3.png, then virel-tray-2.png is removed. An error in removing it is ignored.
  if (tray_icon_serial_ > 1) {
    std::error_code ec;
    std::filesystem::remove(tray_icon_dir_ + "/virel-tray-" + std::to_string(tray_icon_serial_ - 1) + ".png", ec);
  }
#else
  (void)icon;
#endif
  return {};
}

// Builds a new menu each time instead of changing the old one, so the entries and their handlers
// always match the list given last.
Status GtkBackend::tray_set_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) {
  if (!has_tray(id)) return fail("tray icon not found");
#ifdef VIREL_HAVE_APPINDICATOR
  GtkWidget* gtk_menu = gtk_menu_new();
  tray_items_.clear();
  for (const auto& item : menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The caller's list may be gone when the user clicks, so the entry owns a copy of the id,
    // freed together with the entry.
    auto* id_copy = g_strdup(item.id.c_str());
    g_object_set_data_full(G_OBJECT(entry), "virel-id", id_copy, g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_ptr) {
      auto* self = static_cast<GtkBackend*>(self_ptr);
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "virel-id"));
      if (self->host_ && item_id) self->host_->on_tray_event(TrayEvent{TrayEventKind::menu_item, item_id});
    }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    tray_items_[item.id] = item;
  }
  gtk_widget_show_all(gtk_menu);
  // The indicator takes its own reference to the new menu and lets go of the previous one.
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  tray_menu_ = gtk_menu;
#endif
  tray_shown_.menu = menu;
  return {};
}

}  // namespace

// The choice of X11 has to come before GTK is initialised, and this code depends on it: window ids
// and server times are read through X11 calls. Returns null when no display can be opened, so the
// caller must check.
std::unique_ptr<Backend> make_gtk_backend() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace virel::shell

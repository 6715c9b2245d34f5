/* The floor the program's figures are compared with: a bare GTK + WebKitGTK program with two
 * trivial views in one web context, set up for drawing the way the program is (software only, no
 * GL in this process), one window shown and one hidden like the home window and the overlay.
 * It prints "ready <label>" when a view has finished loading, and runs until it is killed.
 * Built and run by measure_program.py; it is not part of the product. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"font-family:sans-serif\"><p>A trivial page.</p></body></html>";

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer label) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("ready %s\n", (const char*)label);
    fflush(stdout);
  }
}

static GtkWidget* add_view(WebKitWebContext* context, WebKitSettings* settings, GtkWidget* window, const char* label) {
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), (gpointer)label);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  return view;
}

int main(int argc, char** argv) {
  /* The program's own rendering environment: software drawing, no GL in the UI process. */
  setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent/bare-software-rendering", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("GDK_GL", "disable", 0);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(hidden), 560, 600);
  add_view(context, settings, hidden, "main");
  gtk_widget_realize(hidden);

  GtkWidget* shown = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(shown), 1280, 800);
  add_view(context, settings, shown, "home");
  g_signal_connect(shown, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(shown);

  gtk_main();
  return 0;
}

// The reference for start-up and memory: a bare GTK + WebKitGTK window loading a local page, with
// nothing else linked. Quits on SIGTERM.
//   bare_window [--bridge] FILE.html
// --bridge: the page's messages are received through a script message handler named "bare", as an
// application's interface talks to its window (the page posts them itself).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean Quit(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void OnMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                      gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  g_free(text);
}

int main(int argc, char** argv) {
  const int bridge = argc == 3 && strcmp(argv[1], "--bridge") == 0;
  if (argc != 2 + bridge) {
    g_printerr("usage: bare_window [--bridge] FILE.html\n");
    return 2;
  }
  const char* file = argv[1 + bridge];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = NULL;
  if (bridge) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(OnMessage), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    g_object_unref(content);
  } else {
    view = webkit_web_view_new();
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  char* uri = g_filename_to_uri(file, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, Quit, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

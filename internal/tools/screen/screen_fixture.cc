// A small GTK window for the screen reader's tests: "form" holds the controls a read must report
// or withhold; "dense" holds more elements and text than one read may return.

#include <atk/atk.h>
#include <gtk/gtk.h>

#include <string>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "form";
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Fenwyr Screen Fixture");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  if (mode == "form") {
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Status:\n   ready"));
    gtk_container_add(GTK_CONTAINER(box), gtk_button_new_with_label("Save"));
    GtkWidget* file = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(file), "autosave.txt");
    atk_object_set_name(gtk_widget_get_accessible(file), "File");
    gtk_container_add(GTK_CONTAINER(box), file);
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
    atk_object_set_name(gtk_widget_get_accessible(password), "Password");
    gtk_container_add(GTK_CONTAINER(box), password);
    gtk_container_add(GTK_CONTAINER(box), gtk_check_button_new_with_label("Remember me"));
    GtkWidget* progress = gtk_progress_bar_new();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress), 0.5);
    gtk_container_add(GTK_CONTAINER(box), progress);
    GtkWidget* hidden = gtk_button_new_with_label("Hidden");
    gtk_widget_set_no_show_all(hidden, TRUE);
    gtk_container_add(GTK_CONTAINER(box), hidden);
    gtk_container_add(GTK_CONTAINER(win), box);
  } else {
    // Sixty long labels, then short ones, twenty to a row, all on screen (a label scrolled out
    // of view is not showing): the size budget ends a read among the first, the element limit
    // among the second.
    GtkWidget* row = nullptr;
    for (int i = 0; i < 1000; ++i) {
      if (i % 20 == 0) {
        row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
        gtk_container_add(GTK_CONTAINER(box), row);
      }
      std::string text =
          i < 60 ? std::string(600, 'x') + std::to_string(i) : "Item " + std::to_string(i);
      GtkWidget* label = gtk_label_new(text.c_str());
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 8);
      gtk_container_add(GTK_CONTAINER(row), label);
    }
    gtk_container_add(GTK_CONTAINER(win), box);
  }
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_main();
  return 0;
}

/*
 * Shows the startup failure in a modal GTK message dialog and blocks until it is closed. The
 * function is handed to RegisterStartupErrorWindow during static initialization, so nothing here
 * has to call it.
 */
#include <gtk/gtk.h>

#include "internal/app/gui_parts.h"

namespace fenwyr::app {
namespace {

bool ShowGtkStartupErrorWindow(const std::string& title, const std::string& text) {
  // Without a display this returns false, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  // As secondary text, never markup: the reason may hold paths with any characters.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Fenwyr");
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The loop below handles the events still pending, so the window is gone before the caller goes
  // on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

[[maybe_unused]] const bool kStartupErrorRegistered =
    (RegisterStartupErrorWindow(&ShowGtkStartupErrorWindow), true);

}  // namespace

}  // namespace fenwyr::app

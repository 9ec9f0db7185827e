#pragma once
// The desktop user interface: a GTK 3 main loop on the main thread, an
// Ayatana AppIndicator (StatusNotifierItem) tray icon, GTK message dialogs
// and the GTK folder chooser. Nothing GTK leaks out of this header, so the
// rest of the program builds and runs on machines without a display.

#include <filesystem>
#include <memory>

#include "local_ui/ui.hpp"
#include "common/error.hpp"

namespace tovik::local_ui {

// Starts GTK on the calling thread, which becomes the loop thread; an error
// when no display can be opened. AppIndicator takes icons only by name, so
// the icon is written as a PNG into `icon_folder` before it is shown.
common::Res<std::unique_ptr<UiBackend>> make_gtk_backend(const std::filesystem::path& icon_folder);

}  // namespace tovik::local_ui

#include "local_ui/ui_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "local_ui/menu.hpp"
#include "platform/folders.hpp"

namespace tovik::local_ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndicatorId = "tovik-companion";
constexpr const char* kIconName = "tovik-companion";

// Owns one GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* object) : p(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
};

// The loop's queue of user events, shared with every proxy; proxies may
// outlive the back end.
struct LoopQueue : std::enable_shared_from_this<LoopQueue> {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<UserEvent> events;
  // A dispatch source is attached or running. It stays set while an event
  // is handled, so a dialog's nested loop cannot start the next event
  // before the current one has finished.
  bool scheduled = false;
  bool closed = false;
  EventHandler* handler = nullptr;  // while run() is active

  bool post(UserEvent ev) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    events.push_back(std::move(ev));
    schedule();
    return true;
  }

  // Lock held.
  void schedule() {
    if (scheduled || events.empty()) return;
    scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::dispatch, new std::shared_ptr<LoopQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
  }

  // One event per call, so GTK's own work runs between events.
  static gboolean dispatch(gpointer data) {
    LoopQueue& q = **static_cast<std::shared_ptr<LoopQueue>*>(data);
    std::unique_lock lock(q.mutex);
    if (q.events.empty() || !q.handler || q.closed) {
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    UserEvent ev = std::move(q.events.front());
    q.events.pop_front();
    EventHandler* handler = q.handler;
    const bool exit = std::holds_alternative<event::Exit>(ev);
    lock.unlock();
    handler->user_event(std::move(ev));
    lock.lock();
    if (exit) {
      q.closed = true;
      q.events.clear();
      q.changed.notify_all();
      gtk_main_quit();
    }
    if (q.events.empty() || q.closed) {
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    events.clear();
    changed.notify_all();
  }
};

// A click posts the item's id like any other event, so clicks and events
// from other threads are handled in one order.
struct ClickTarget {
  std::weak_ptr<LoopQueue> queue;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  if (auto queue = target->queue.lock()) (void)queue->post(event::Menu{target->id});
}

GtkWidget* build_gtk_menu(const std::vector<MenuItem>& items, const std::shared_ptr<LoopQueue>& queue) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_gtk_menu(item.items, queue));
        break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Before the click handler is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
        break;
      case MenuItem::Kind::Action:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    if (item.kind != MenuItem::Kind::Separator && item.kind != MenuItem::Kind::Submenu) {
      if (item.id) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ClickTarget{queue, *item.id},
                              [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); },
                              GConnectFlags{});
      } else {
        gtk_widget_set_sensitive(widget, FALSE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}

// The first paragraph as the dialog's headline, the rest below it.
void set_dialog_text(GtkWidget* dialog, std::string_view text) {
  const auto split = text.find("\n\n");
  const std::string primary(text.substr(0, split));
  g_object_set(dialog, "text", primary.c_str(), nullptr);
  if (split != std::string_view::npos) {
    const std::string secondary(text.substr(split + 2));
    g_object_set(dialog, "secondary-text", secondary.c_str(), nullptr);
  }
}

// The response of a dialog closed because its question expired.
constexpr int kExpiredResponse = 4242;

int run_message_dialog(std::string_view title, std::string_view text, GtkMessageType type, GtkButtonsType buttons,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", "");
  set_dialog_text(dialog, text);
  const std::string caption(title);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // No owner window: keep it above everything, as a topmost message box would be.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  guint expiry = 0;
  if (limit)
    expiry = g_timeout_add(
        static_cast<guint>(std::max<std::int64_t>(0, limit->count())),
        [](gpointer d) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(d), kExpiredResponse);
          return G_SOURCE_REMOVE;
        },
        dialog);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (expiry != 0 && response != kExpiredResponse) g_source_remove(expiry);
  gtk_widget_destroy(dialog);
  return response;
}

common::Res<fs::path> write_icon(const fs::path& folder) {
  if (!platform::create_private_folders(folder))
    return common::fail(common::Error("failed to create " + folder.string()));
  const fs::path file = folder / (std::string(kIconName) + ".png");
  auto pixels = tray_icon_rgba();
  GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                  kIconSize * 4, nullptr, nullptr));
  if (!pixbuf.p) return common::fail(common::Error("failed to build the tray icon image"));
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.p, file.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return common::fail(common::Error(why).context("failed to save the tray icon to " + file.string()));
  }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return file;
}

class GtkBackend final : public UiBackend {
 public:
  explicit GtkBackend(fs::path icon_folder)
      : icon_folder_(std::move(icon_folder)), queue_(std::make_shared<LoopQueue>()),
        loop_thread_(std::this_thread::get_id()) {}

  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  ~GtkBackend() override {
    queue_->close();
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    // Dropping the indicator takes the icon off the bus.
    if (indicator_) g_object_unref(indicator_);
  }

  common::Res<void> set_menu(Menu menu) override {
    GtkWidget* fresh = build_gtk_menu(menu, queue_);
    g_object_ref_sink(fresh);
    if (!indicator_) {
      auto icon = write_icon(icon_folder_);
      if (!icon) {
        gtk_widget_destroy(fresh);
        g_object_unref(fresh);
        return common::fail(std::move(icon).error());
      }
      indicator_ = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator_) {
        gtk_widget_destroy(fresh);
        g_object_unref(fresh);
        return common::fail(common::Error("could not create the application indicator"));
      }
      const std::string title(kAppTitle);
      app_indicator_set_icon_theme_path(indicator_, icon->parent_path().c_str());
      app_indicator_set_icon_full(indicator_, kIconName, title.c_str());
      // AppIndicator exports no tooltip of its own; hosts show the title instead.
      app_indicator_set_title(indicator_, title.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = fresh;
    return {};
  }

  Answer ask(std::string_view title, std::string_view text,
             std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::optional<std::chrono::milliseconds> limit;
    if (deadline)
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    const int response = run_message_dialog(title, text, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, limit);
    if (response == kExpiredResponse) return Answer::Expired;
    return response == GTK_RESPONSE_YES ? Answer::Yes : Answer::No;
  }

  void error(std::string_view title, std::string_view text) override {
    if (std::this_thread::get_id() == loop_thread_) {
      (void)run_message_dialog(title, text, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
      return;
    }
    // GTK belongs to the loop thread: show it there and wait until it is dismissed.
    struct Job {
      std::shared_ptr<LoopQueue> queue;
      std::string title, text;
      bool done = false;
    };
    auto job = std::make_shared<Job>(Job{queue_, std::string(title), std::string(text)});
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& j = **static_cast<std::shared_ptr<Job>*>(data);
          (void)run_message_dialog(j.title, j.text, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
          std::lock_guard lock(j.queue->mutex);
          j.done = true;
          j.queue->changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait(lock, [&] { return job->done || queue_->closed; });
  }

  std::optional<fs::path> pick_folder(std::string_view title) override {
    const std::string caption(title);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(caption.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Enter in the location field chooses the typed folder.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = fs::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  EventProxy proxy() override {
    return [queue = queue_](UserEvent ev) { return queue->post(std::move(ev)); };
  }

  common::Res<void> run(EventHandler& handler) override {
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->closed) return {};
      queue_->handler = &handler;
    }
    // Before any queued event: the resumed notification comes first.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkBackend*>(data);
          self->queue_->handler->resumed();
          std::lock_guard lock(self->queue_->mutex);
          self->queue_->schedule();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    std::lock_guard lock(queue_->mutex);
    queue_->handler = nullptr;
    return {};
  }

 private:
  fs::path icon_folder_;
  std::shared_ptr<LoopQueue> queue_;
  std::thread::id loop_thread_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

common::Res<std::unique_ptr<UiBackend>> make_gtk_backend(const fs::path& icon_folder) {
  if (!gtk_init_check(nullptr, nullptr)) return common::fail(common::Error("GTK could not open the display"));
  return std::unique_ptr<UiBackend>(std::make_unique<GtkBackend>(icon_folder));
}

}  // namespace tovik::local_ui

/*
 * Wraps a window host so that what passes between the program and its page is also written to a
 * file as one JSON line each. `RecordingHost` forwards every call to the real host, logging window
 * commands and delivered events on the way. Its `run` puts a `RecordingEvents` in front of the
 * real event handler, which logs page loads and the answers to page calls. Both wrappers share one
 * `Recorder`, which serialises the writes. All other calls pass through unchanged.
 */
#include "tests/e2e/app/recording_host.h"

#include <boost/json.hpp>

namespace e2e {

namespace json = boost::json;

// Opens in append mode; if fopen fails, file_ stays null and each line is silently dropped.
Recorder::Recorder(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

// Lines can come from any holder of the shared recorder; the lock keeps each line whole.
void Recorder::line(const std::string& json_text) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::fputs(json_text.c_str(), file_);
  std::fputc('\n', file_);
  // Flushing after each line lets a reader polling the file see it immediately.
  std::fflush(file_);
}

namespace {

// A kind outside the listed cases gives "unknown".
std::string_view name_of(trellis::WindowCommandKind kind) {
  using K = trellis::WindowCommandKind;
  switch (kind) {
    case K::show:
      return "show";
    case K::hide:
      return "hide";
    case K::set_focus:
      return "set_focus";
    case K::minimize:
      return "minimize";
    case K::unminimize:
      return "unminimize";
    case K::maximize:
      return "maximize";
    case K::unmaximize:
      return "unmaximize";
    case K::toggle_maximize:
      return "toggle_maximize";
    case K::close:
      return "close";
    case K::start_dragging:
      return "start_dragging";
    case K::set_decorations:
      return "set_decorations";
    case K::set_shadow:
      return "set_shadow";
    case K::set_fullscreen:
      return "set_fullscreen";
    case K::set_size:
      return "set_size";
    case K::set_position:
      return "set_position";
    case K::set_title:
      return "set_title";
  }
  return "unknown";
}

// Forwards every callback to the real handler and logs only page loads and call answers. It holds
// the real handler by reference, so it must not outlive run().
class RecordingEvents final : public trellis::HostEvents {
 public:
  RecordingEvents(trellis::HostEvents& real, std::shared_ptr<Recorder> recorder)
      : real_(real), recorder_(std::move(recorder)) {}

  void ready() override { real_.ready(); }
  void window_event(const trellis::WindowEvent& e) override { real_.window_event(e); }
  void webview_event(const trellis::WebviewEvent& e) override { real_.webview_event(e); }
  void page_load(std::string_view label, const trellis::PageLoadEvent& e) override {
    // The line is written before the real handler runs.
    recorder_->line(json::serialize(
        json::object{{"load", e.kind == trellis::PageLoadKind::started ? "started" : "finished"},
                     {"url", e.url}}));
    real_.page_load(label, e);
  }
  void ipc(trellis::IpcRequest request, trellis::IpcResponder respond) override {
    // The command name is copied before the request is moved away.
    std::string command = request.command;
    // Replaces the responder with one that logs the answer and then passes it on, whenever the
    // real handler answers. Capturing the recorder by shared_ptr keeps it alive even after this
    // object is gone.
    real_.ipc(std::move(request), [recorder = recorder_, command,
                                   respond = std::move(respond)](const trellis::IpcAnswer& answer) {
      recorder->line(json::serialize(
          json::object{{"call", command}, {"ok", answer.ok}, {"value", answer.value}}));
      respond(answer);
    });
  }
  void tray_menu(std::string_view tray, std::string_view item) override {
    real_.tray_menu(tray, item);
  }
  void tray_icon(const trellis::TrayIconEvent& e) override { real_.tray_icon(e); }
  void resumed() override { real_.resumed(); }
  void main_events_cleared() override { real_.main_events_cleared(); }
  void exit_requested(std::optional<int> code) override { real_.exit_requested(code); }
  void second_launch(const trellis::SecondLaunch& launch) override { real_.second_launch(launch); }
  trellis::ServedAsset serve(std::string_view path) override { return real_.serve(path); }

 private:
  trellis::HostEvents& real_;
  std::shared_ptr<Recorder> recorder_;
};

class RecordingHost final : public trellis::Host {
 public:
  RecordingHost(std::shared_ptr<trellis::Host> real, std::shared_ptr<Recorder> recorder)
      : real_(std::move(real)), recorder_(std::move(recorder)) {}

  void run(trellis::HostEvents& events) override {
    // This lives on the stack for the whole of the real host's run, which keeps the reference in
    // RecordingEvents valid.
    RecordingEvents recording(events, recorder_);
    real_->run(recording);
  }
  void quit() override { real_->quit(); }
  void post_to_main(std::function<void()> task) override { real_->post_to_main(std::move(task)); }
  bool on_main_thread() const override { return real_->on_main_thread(); }
  void exit_process(int code) override { real_->exit_process(code); }
  void fail_fast(std::string_view message) override { real_->fail_fast(message); }
  std::string app_origin() const override { return real_->app_origin(); }
  trellis::Status prepare(const std::vector<trellis::WindowConfig>& windows,
                          const trellis::PathResult& profile_dir) override {
    return real_->prepare(windows, profile_dir);
  }
  trellis::Status create_window(const trellis::WindowConfig& config,
                                const trellis::WindowInit& init) override {
    return real_->create_window(config, init);
  }
  base::Result<trellis::WindowState, std::string> window_state(std::string_view label) override {
    return real_->window_state(label);
  }
  trellis::Status window_command(std::string_view label,
                                 const trellis::WindowCommand& command) override {
    // Logged before forwarding, so commands the real host rejects are recorded too.
    recorder_->line(json::serialize(
        json::object{{"window_command", name_of(command.kind)}, {"window", label}}));
    return real_->window_command(label, command);
  }
  trellis::Status eval(std::string_view label, std::string_view script) override {
    return real_->eval(label, script);
  }
  trellis::Status toggle_devtools(std::string_view label) override {
    return real_->toggle_devtools(label);
  }
  void deliver_channel_message(std::string_view label,
                               const trellis::ChannelDelivery& delivery) override {
    real_->deliver_channel_message(label, delivery);
  }
  void deliver_event(std::string_view label, const trellis::EventDelivery& delivery) override {
    recorder_->line(json::serialize(
        json::object{{"event", delivery.event}, {"payload", json::parse(delivery.payload_json)}}));
    real_->deliver_event(label, delivery);
  }
  std::vector<trellis::Monitor> monitors() override { return real_->monitors(); }
  std::optional<trellis::Monitor> primary_monitor() override { return real_->primary_monitor(); }
  std::optional<trellis::Position> cursor_position() override { return real_->cursor_position(); }
  trellis::Status create_tray(const trellis::TraySpec& spec) override {
    return real_->create_tray(spec);
  }
  trellis::PathResult known_folder(trellis::KnownFolder folder) const override {
    return real_->known_folder(folder);
  }

 private:
  std::shared_ptr<trellis::Host> real_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace

// Both the real host and the recorder are shared with the returned wrapper.
std::shared_ptr<trellis::Host> recording_host(std::shared_ptr<trellis::Host> real,
                                              std::shared_ptr<Recorder> recorder) {
  return std::make_shared<RecordingHost>(std::move(real), std::move(recorder));
}

}  // namespace e2e

/*
 * Runs the native dialogs from worker threads and acts on the answers. AnswerChannel turns the
 * callback-based Dialogs into a blocking wait. pick_folder stores the chosen folder in the
 * preferences and hands it on. save_download_file decodes first, then asks for a target, then
 * writes through a descriptor opened so that links, pipes and devices are refused.
 */
#include "cv/local_files/pickers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
#include "cv/local_files/base64.hpp"
#include "cv/state/prefs.hpp"

namespace cv::local_files {
namespace {

// Carries at most one dialog answer to the waiting worker. The sending end lives in the callback;
// when the component drops the callback uncalled, the channel closes and the wait ends with none.
class AnswerChannel {
 public:
  // Shared by the waiting side and the sender. closed turns true either with an answer or when the
  // sender is destroyed.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    std::optional<std::string> answer;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Runs when the last copy of the callback is destroyed; after a send, it only sets closed
    // again.
    ~Sender() { close(); }
    void send(std::optional<std::string> answer) {
      std::lock_guard lock(state_->mutex);
      // Only the first answer counts; any later call is ignored.
      if (state_->closed) return;
      state_->answer = std::move(answer);
      state_->closed = true;
      state_->cv.notify_all();
    }

   private:
    void close() {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  DialogCallback callback() {
    // All copies of the callback share one Sender, so the channel closes only when every copy is
    // gone.
    auto sender = std::make_shared<Sender>(state_);
    return [sender](std::optional<std::string> answer) { sender->send(std::move(answer)); };
  }

  std::optional<std::string> receive() {
    std::unique_lock lock(state_->mutex);
    // The wait is for closed, not for an answer, so a dropped callback also ends it, with the
    // answer still none.
    state_->cv.wait(lock, [&] { return state_->closed; });
    return std::move(state_->answer);
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Opens the chosen file for replacing. Without blocking (a pipe with no reader would hold the
// worker for ever) and without following a link (the bytes would land elsewhere); anything but a
// regular file is refused before a byte is written.
std::variant<int, std::string> open_for_replacing(const std::string& path) {
  // There is no O_TRUNC here: truncation waits until fstat shows a regular file, so a chosen pipe
  // or device is never emptied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    // A pipe without a reader answers ENXIO, a link ELOOP: say what the chosen file is instead.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::string(S_ISLNK(st.st_mode) ? kTargetIsLink : kTargetNotRegular);
    // Otherwise the open error itself is reported as os_error text.
    return os_error(e);
  }
  struct stat st;
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0) {
    refused = os_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = kTargetNotRegular;
  } else if (::ftruncate(fd, 0) != 0) {
    refused = os_error(errno);
  }
  // Every refusal closes the descriptor; only on success is it handed to the caller, who must
  // close it.
  if (refused) {
    ::close(fd);
    return *refused;
  }
  return fd;
}

// Gives none on success, or the error text. Writing loops because write may accept fewer bytes
// than asked.
std::optional<std::string> write_whole(const std::string& path, std::string_view bytes) {
  auto opened = open_for_replacing(path);
  if (auto* err = std::get_if<std::string>(&opened)) return *err;
  int fd = std::get<int>(opened);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // EINTR retries from the same offset; any other error closes the descriptor and reports.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // EINTR from close is not reported as a failure.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return std::nullopt;
}

}  // namespace

// The channel's State is shared, so a callback that fires after this returns only finds closed set
// and does nothing.
std::optional<std::string> wait_folder_dialog(Dialogs& dialogs) {
  AnswerChannel channel;
  dialogs.pick_folder(channel.callback());
  return channel.receive();
}

std::optional<std::string> wait_save_dialog(Dialogs& dialogs, const std::string& suggested_name) {
  AnswerChannel channel;
  dialogs.save_file(suggested_name, channel.callback());
  return channel.receive();
}

std::optional<std::string> pick_folder(Dialogs& dialogs, const SetWorkspace& set_workspace) {
  auto chosen = wait_folder_dialog(dialogs);
  if (!chosen) return std::nullopt;
  // Invalid UTF-8 is replaced, so the stored workspace and the reply are text even when the folder
  // name on disk is not.
  std::string text = lossy_utf8(*chosen);
  // The preference is written before set_workspace runs, and the reply waits for both, so a later
  // get_workspace sees the new folder.
  update_prefs([&](DesktopPrefs& prefs) { prefs.workspace = text; });
  if (set_workspace) set_workspace(text);
  return text;
}

std::optional<std::string> pick_folder_path(Dialogs& dialogs) {
  auto chosen = wait_folder_dialog(dialogs);
  if (!chosen) return std::nullopt;
  return lossy_utf8(*chosen);
}

std::string suggested_file_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

Result<std::optional<std::string>> save_download_file(Dialogs& dialogs, std::string_view name,
                                                      std::string_view base64) {
  if (name.find('\0') != std::string_view::npos) return Failure{kNameHoldsNul};
  auto decoded = base64_decode(base64);
  if (auto* f = std::get_if<Failure>(&decoded)) return *f;
  // Decoding has already succeeded here, so a bad payload never opens the dialog.
  auto chosen = wait_save_dialog(dialogs, suggested_file_name(name));
  if (!chosen) return std::optional<std::string>{};
  if (auto err = write_whole(*chosen, std::get<std::string>(decoded))) return Failure{kWriteFailedPrefix + *err};
  // The reply is lossy text, while the write used the exact path bytes.
  return std::optional<std::string>{lossy_utf8(*chosen)};
}

}  // namespace cv::local_files

// File content: the three-step upload session and the streamed download.
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http_client.h"

namespace korvel::api {

namespace {

using nlohmann::json;

constexpr char kOctets[] = "application/octet-stream";
// No sane server asks for parts this large; a bigger answer is refused
// rather than allocated.
constexpr uint64_t kMaxPartBytes = uint64_t{256} << 20;
constexpr char kBadSplit[] = "Сервер предложил неверное разбиение файла";
constexpr char kFileShrank[] = "Файл стал короче во время отправки";

// The system's text for the last failed file call.
std::string system_message(const char* fallback) {
  if (errno == 0) return fallback;
  return std::generic_category().message(errno);
}

// The server's parts and part_bytes are outside input: they must describe
// exactly `size` bytes (an empty file as no part or one empty part), so a
// hostile or broken answer can neither make us allocate without bound nor
// loop over parts that do not exist.
bool split_fits(const UploadOut& out, uint64_t size) {
  if (out.part_bytes > kMaxPartBytes) return false;
  if (size == 0) return out.parts <= 1;
  if (out.part_bytes == 0) return false;
  const uint64_t needed = size / out.part_bytes + (size % out.part_bytes != 0 ? 1 : 0);
  return out.parts == needed;
}

// A failure to read the file being uploaded: reported as Unreachable, as
// the protocol has it, and marked as the file's own fault.
ApiError local_file_error(std::string message) {
  ApiError error = unreachable(std::move(message));
  error.local_file = true;
  return error;
}

std::string upload_path(std::string_view upload_id) { return "/uploads/" + percent_encode(upload_id); }

// Parts on the wire at once: while one part travels, the next is read from
// the file and the server writes the other into place (it takes parts in
// any order). Each sender holds one part's buffer.
constexpr int kPartSenders = 2;

// A download's pieces are written to its file in batches of this size.
constexpr size_t kWriteGather = 256 << 10;

// One sender's way to a part's bytes: a slice of the request's content, or
// the part read through the sender's own handle on the file into its own
// buffer, reused for every part it sends. The calling thread's sender reads
// through the handle that measured the file, so a small file is opened once.
class PartReader {
 public:
  PartReader(const UploadRequest& req, uint64_t buffer_bytes) : req_(req), buffer_bytes_(buffer_bytes) {}
  PartReader(const UploadRequest& req, uint64_t buffer_bytes, std::ifstream opened)
      : req_(req), buffer_bytes_(buffer_bytes), file_(std::move(opened)) {}

  ApiResult<std::string_view> read(uint64_t offset, uint64_t length) {
    if (req_.content) return req_.content->substr(offset, length);
    if (!buffer_) {
      if (!file_.is_open()) {
        errno = 0;
        file_.open(req_.local_file, std::ios::binary);
        if (!file_) return local_file_error(system_message("Файл не открывается"));
      }
      buffer_ = std::make_unique_for_overwrite<char[]>(buffer_bytes_);
    }
    errno = 0;
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(buffer_.get(), static_cast<std::streamsize>(length));
    if (static_cast<uint64_t>(file_.gcount()) != length) {
      if (file_.bad()) return local_file_error(system_message("Файл не читается"));
      return local_file_error(kFileShrank);
    }
    return std::string_view(buffer_.get(), length);
  }

 private:
  const UploadRequest& req_;
  const uint64_t buffer_bytes_;
  std::ifstream file_;
  std::unique_ptr<char[]> buffer_;
};

// The parts still to send, shared by the senders of one upload.
struct PartQueue {
  std::mutex mu;
  uint64_t next = 0;                // guarded by mu
  uint64_t sent = 0;                // guarded by mu: bytes the server took
  std::optional<ApiError> failure;  // guarded by mu: the first one ends every sender
  bool stopped = false;             // guarded by mu
};

std::string download_path(int64_t node_id, std::optional<int64_t> version) {
  std::string path = "/nodes/" + std::to_string(node_id) + "/download";
  if (version) path += "?version=" + std::to_string(*version);
  return path;
}

}  // namespace

ApiResult<UploadOut> ApiClient::create_upload(std::string_view name, uint64_t size,
                                              std::optional<int64_t> parent_id) const {
  json body = {{"name", name}, {"size", size}, {"parent_id", parent_id ? json(*parent_id) : json(nullptr)}};
  auto response = request("POST", "/uploads", body);
  if (!response.ok()) return fail(std::move(response).error());
  return read_record<UploadOut>(response->body);
}

ApiResult<void> ApiClient::put_part(std::string_view upload_id, uint64_t n, std::string_view bytes) const {
  const std::string path = upload_path(upload_id) + "/parts/" + std::to_string(n);
  ApiCall call{"PUT", path, bytes, kOctets};
  call.limit = Limit::Stall;
  auto answer = send(*http_, base_, token_, call);
  if (!answer.ok()) return std::move(answer).error();
  return {};
}

ApiResult<UploadDone> ApiClient::complete_upload(std::string_view upload_id) const {
  auto response = request("POST", upload_path(upload_id) + "/complete");
  if (!response.ok()) return fail(std::move(response).error());
  return read_record<UploadDone>(response->body);
}

ApiResult<void> ApiClient::cancel_upload(std::string_view upload_id) const {
  auto response = request("DELETE", upload_path(upload_id));
  if (!response.ok()) return std::move(response).error();
  return {};
}

ApiResult<UploadResult> ApiClient::upload(const UploadRequest& req) const {
  auto stop_asked = [&req] { return req.should_stop && req.should_stop(); };

  // The parts come from the request's bytes when it has them, else from the
  // file, read part by part into each sender's reused buffer (PartReader).
  std::ifstream file;
  uint64_t size = 0;
  if (req.content) {
    size = req.content->size();
  } else {
    errno = 0;
    file.open(req.local_file, std::ios::binary);
    if (!file) return local_file_error(system_message("Файл не открывается"));
    errno = 0;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (!file || end < 0) return local_file_error(system_message("Размер файла не читается"));
    size = static_cast<uint64_t>(end);
  }

  if (stop_asked()) return stopped_error();
  json body = {{"name", req.name}, {"size", size}, {"parent_id", req.parent_id ? json(*req.parent_id) : json(nullptr)}};
  if (req.form == UploadForm::Full) {
    body["sha256"] = req.sha256;
    body["base_version_id"] = req.base_version ? json(*req.base_version) : json(nullptr);
    body["if_absent"] = req.if_absent;
  }
  auto created = request("POST", "/uploads", body);
  if (!created.ok()) return fail(std::move(created).error());
  auto session = read_record<UploadOut>(created->body);
  if (!session.ok()) return fail(std::move(session).error());
  if (!split_fits(*session, size)) return ApiError{ApiErrorKind::Failed, kBadSplit};

  // Every sender takes the next part until none is left or one failed;
  // only the calling thread asks should_stop and reports progress.
  PartQueue queue;
  auto send_parts = [&](bool caller) {
    const uint64_t buffer_bytes = std::min(session->part_bytes, size);
    PartReader reader = caller ? PartReader(req, buffer_bytes, std::move(file)) : PartReader(req, buffer_bytes);
    for (;;) {
      uint64_t n = 0;
      {
        std::lock_guard<std::mutex> lock(queue.mu);
        if (queue.failure || queue.stopped || queue.next >= session->parts) return;
        n = queue.next++;
      }
      // Asked before each part the calling thread sends, never once all are out.
      if (caller && stop_asked()) {
        std::lock_guard<std::mutex> lock(queue.mu);
        queue.stopped = true;
        return;
      }
      const uint64_t offset = n * session->part_bytes;
      const uint64_t length = std::min(session->part_bytes, size - offset);
      auto part = reader.read(offset, length);
      auto put = part.ok() ? put_part(session->id, n, *part) : ApiResult<void>(std::move(part).error());
      uint64_t sent = 0;
      {
        std::lock_guard<std::mutex> lock(queue.mu);
        if (!put.ok()) {
          if (!queue.failure) queue.failure = std::move(put).error();
          return;
        }
        sent = queue.sent += length;
      }
      if (caller && req.progress) req.progress(sent, size);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < kPartSenders && static_cast<uint64_t>(i) < session->parts; ++i)
      helpers.emplace_back(send_parts, false);
    send_parts(true);
  }
  if (queue.failure) return std::move(*queue.failure);
  if (queue.stopped) {
    (void)cancel_upload(session->id);
    return stopped_error();
  }
  // The last parts may have been the helpers'.
  if (req.progress && session->parts > 1) req.progress(size, size);

  auto done = request("POST", upload_path(session->id) + "/complete");
  if (!done.ok()) {
    (void)cancel_upload(session->id);
    return fail(std::move(done).error());
  }
  auto finished = read_record<UploadDone>(done->body);
  if (!finished.ok()) return fail(std::move(finished).error());
  return UploadResult{finished->node.id, finished->version_id};
}

ApiResult<void> ApiClient::download_to(int64_t node_id, std::optional<int64_t> version,
                                       const std::function<bool(std::string_view chunk)>& sink) const {
  const std::string path = download_path(node_id, version);
  ApiCall call{"GET", path, std::nullopt, {}};
  call.sink = &sink;
  call.limit = Limit::Stall;
  auto answer = send(*http_, base_, token_, call);
  if (!answer.ok()) return std::move(answer).error();
  if (answer->sink_stopped) return stopped_error();
  return {};
}

ApiResult<void> ApiClient::download(int64_t node_id, std::optional<int64_t> version,
                                    const std::filesystem::path& destination,
                                    const std::function<bool()>& should_stop) const {
  // The file is opened only when the first chunk arrives (or after a
  // successful empty answer), so a failed status leaves it untouched.
  // libcurl hands over 16 KiB at a time, and the stream would write each
  // piece of that size at once; they are gathered here into writes of a
  // quarter of a megabyte instead, since every write is a system call.
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  std::string gathered;
  std::optional<std::string> file_error;
  bool opened = false;
  auto open = [&] {
    errno = 0;
    out.open(destination, std::ios::binary | std::ios::trunc);
    if (!out) file_error = system_message("Файл не создаётся");
    opened = !file_error;
    if (opened) gathered.reserve(kWriteGather);
    return opened;
  };
  auto write_gathered = [&] {
    errno = 0;
    out.write(gathered.data(), static_cast<std::streamsize>(gathered.size()));
    gathered.clear();
    if (!out) file_error = system_message("Файл не записывается");
    return !file_error;
  };
  auto copied = download_to(node_id, version, [&](std::string_view chunk) {
    if (should_stop && should_stop()) return false;
    if (!opened && !open()) return false;
    if (gathered.size() + chunk.size() > kWriteGather && !write_gathered()) return false;
    gathered.append(chunk);
    return true;
  });
  // What arrived reaches the file even when the answer broke off.
  if (!file_error && !gathered.empty()) write_gathered();
  if (file_error) return local_file_error(*file_error);
  if (!copied.ok()) return copied;
  if (!opened && !open()) return local_file_error(*file_error);
  errno = 0;
  out.close();
  if (out.fail()) return local_file_error(system_message("Файл не записывается"));
  return {};
}

}  // namespace korvel::api

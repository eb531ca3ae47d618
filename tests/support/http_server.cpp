#include "support/http_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace orvex::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(int status, std::string body) {
  Reply reply = text(status, std::move(body));
  reply.content_type = "application/json";
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply = text(status, "redirecting");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::atomic<bool> listen_returned{false};
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> handlers;

  // Waits `duration`; false when the server began stopping meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping; });
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = handlers.find({method, path});
    if (it == handlers.end() && method == "HEAD") it = handlers.find({"GET", path});
    return it == handlers.end() ? Handler() : it->second;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, req.target, {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(ascii_lower(name), value);
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    changed.notify_all();

    Handler handler = find(req.method, req.path);
    Reply reply;
    try {
      reply = handler ? handler(recorded) : Reply::text(404, "no handler for " + req.method + " " + req.path);
    } catch (const std::exception& e) {
      reply = Reply::text(500, std::string("handler failed: ") + e.what());
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    res.set_chunked_content_provider(
        reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
          for (size_t i = 0; i < reply.chunks.size(); ++i) {
            if (i > 0 && reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay)) return false;
            const std::string& chunk = reply.chunks[i];
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          while (reply.hold_open && sink.is_writable() && pause(std::chrono::milliseconds(20))) {
          }
          if (is_stopping()) return false;
          sink.done();
          return true;
        });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  const std::string any = ".*";
  impl_->server.Get(any, serve);
  impl_->server.Post(any, serve);
  impl_->server.Put(any, serve);
  impl_->server.Patch(any, serve);
  impl_->server.Delete(any, serve);
  impl_->server.Options(any, serve);
  impl_->server.set_keep_alive_timeout(1);
  impl_->server.set_tcp_nodelay(true);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listen_returned = true;
  });
  // stop() only reaches a server that has begun listening, so wait for that before returning.
  while (!impl_->server.is_running()) {
    if (impl_->listen_returned) {
      impl_->thread.join();
      throw std::runtime_error("test HTTP server stopped at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool HttpServer::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace orvex::test

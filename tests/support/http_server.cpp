/*
 * Runs a cpp-httplib server on a background thread and sends every routed request through
 * Impl::serve. There a request is recorded, then checked against the queued faults, then given to
 * the handler registered for its method and path, whose Reply is written out at once or in chunks.
 * The test thread and the server's threads share the Impl, guarded by one mutex, with one
 * condition variable for all waits. Shutdown sets a stopping flag that those waits watch, so
 * blocked requests can end before the thread is joined.
 */
#include "support/http_server.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace orvex::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Only the wanted name is lowered here, because serve() stores header names already in lower
  // case.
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

Fault Fault::answer(int status, std::optional<std::string> retry_after) {
  Fault fault;
  fault.status = status;
  fault.retry_after = std::move(retry_after);
  return fault;
}

Fault Fault::drop() {
  Fault fault;
  fault.kind = Kind::drop;
  return fault;
}

Fault Fault::hold() {
  Fault fault;
  fault.kind = Kind::hold;
  return fault;
}

namespace {

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Other socket families give -1, which equals no real port.
  return -1;
}

// Closes, without an answer, the connection between this server's `port` and the client's
// `remote_port`: its socket is found among the process's descriptors and shut down (httplib
// keeps and later closes the descriptor itself). The thread's later write to it then fails
// instead of raising SIGPIPE.
void drop_connection(int port, int remote_port) {
  // The signal mask belongs to this thread and stays changed after the return, because the write
  // it guards against comes later.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opened for this listing.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    // getsockname fails for descriptors that are not sockets, and getpeername for the listening
    // socket, so only connected sockets get past both.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // Both ports must match in this direction. With a client in the same process, its own end of
    // the connection has the two ports swapped and is left alone.
    if (port_of(local) == port && port_of(peer) == remote_port) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(folder);
}

bool matches(const std::string& pattern, const std::string& value) { return pattern == "*" || pattern == value; }

}  // namespace

// The mutex guards stopping, requests, handlers, faults, met and release_round. port is set before
// the thread starts, and listen_returned is atomic because the constructor polls it without the
// lock.
struct HttpServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::atomic<bool> listen_returned{false};
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  struct Waiting {
    std::string method, path;
    Fault fault;
    std::size_t left;  // 0: until cleared
  };
  std::deque<Waiting> faults;
  std::size_t met = 0;
  std::size_t release_round = 0;

  // The fault the request meets, if any, counted and used up.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    // The oldest matching entry wins, so a lasting fault hides later ones for the same route until
    // the faults are cleared.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!matches(it->method, method) || !matches(it->path, path)) continue;
      Fault fault = it->fault;
      // With left at 2, the first request lowers it to 1 and the second to 0, which removes the
      // entry. An entry that starts at 0 is never counted down. The fault was copied above because
      // erase destroys it.
      if (it->left > 0 && --it->left == 0) faults.erase(it);
      ++met;
      return fault;
    }
    return std::nullopt;
  }

  // Holds the caller until the next release; false when the server began stopping meanwhile.
  bool hold() {
    std::unique_lock lock(mutex);
    // Each caller waits for the round to move past the one it saw on entry, so a release frees
    // those already waiting and a request held later waits for the next one.
    const std::size_t round = release_round;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || release_round != round; });
    return !stopping;
  }

  // Waits `duration`; false when the server began stopping meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so true here means the full duration passed without
    // a stop.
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
    // Returns a copy, so the handler runs without the lock and may itself call on() or requests().
    return it == handlers.end() ? Handler() : it->second;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, req.target, {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(ascii_lower(name), value);
    {
      // Recording comes before any fault or handler, so a request counted by wait_for_requests()
      // may still be unanswered.
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    changed.notify_all();

    if (std::optional<Fault> fault = take_fault(req.method, req.path)) {
      // take_fault() raised met under the lock; this wakes wait_for_faults().
      changed.notify_all();
      switch (fault->kind) {
        case Fault::Kind::status:
          res.status = fault->status;
          if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
          res.set_content("fault injected by the test", "text/plain");
          return;
        case Fault::Kind::drop:
          drop_connection(port, req.remote_port);
          res.status = 500;
          return;
        case Fault::Kind::hold:
          if (!hold()) {
            res.status = 503;
            return;
          }
          // A released request leaves the switch and is answered below like any other. Its handler
          // is looked up only then, so one registered during the hold is used.
          break;
      }
    }

    Handler handler = find(req.method, req.path);
    Reply reply;
    try {
      reply = handler ? handler(recorded) : Reply::text(404, "no handler for " + req.method + " " + req.path);
    } catch (const std::exception& e) {
      // A handler's exception becomes a 500 that carries its message, so the test sees the cause
      // in the response.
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
    // httplib calls the provider after serve() has returned, so reply is captured by value. One
    // call sends all the chunks, which is why the offset is ignored.
    res.set_chunked_content_provider(
        reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
          for (size_t i = 0; i < reply.chunks.size(); ++i) {
            // The pause comes between chunks, not before the first: three chunks with a 100 ms
            // delay take about 200 ms.
            if (i > 0 && reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay)) return false;
            const std::string& chunk = reply.chunks[i];
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          // Looks every 20 ms whether the client has left; a stop ends the pause at once.
          while (reply.hold_open && sink.is_writable() && pause(std::chrono::milliseconds(20))) {
          }
          // Returning false breaks off the response without the final chunk that done() would
          // send, so the client sees it cut short.
          if (is_stopping()) return false;
          sink.done();
          return true;
        });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  // httplib matches every path here; the exact match on method and path happens in find().
  const std::string any = ".*";
  impl_->server.Get(any, serve);
  impl_->server.Post(any, serve);
  impl_->server.Put(any, serve);
  impl_->server.Patch(any, serve);
  impl_->server.Delete(any, serve);
  impl_->server.Options(any, serve);
  // An idle kept-alive connection occupies a worker thread, so it is given up after one second.
  impl_->server.set_keep_alive_timeout(1);
  impl_->server.set_tcp_nodelay(true);
  // Binding before the thread starts makes the port known to the constructor and to
  // drop_connection() without locking.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind 127.0.0.1");
  impl_->port = port_;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listen_returned = true;
  });
  // stop() only reaches a server that has begun listening, so wait for that before returning.
  while (!impl_->server.is_running()) {
    if (impl_->listen_returned) {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread ends the process, so the thread is joined first.
      impl_->thread.join();
      throw std::runtime_error("test HTTP server stopped at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // This must come before the join: a held or delayed request would otherwise keep its worker,
    // and so the listening thread, from finishing.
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
  // The pair is an exact key; "*" is a wildcard only for faults.
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::on(std::string method, std::string path, Reply reply) {
  // The captured reply is copied for each request, so the route gives the same answer until it is
  // replaced.
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void HttpServer::fault_next(std::string method, std::string path, Fault fault, std::size_t count) {
  // A queued count of 0 would mean "until cleared", so asking for no faults must add nothing.
  if (count == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault), count});
}

void HttpServer::fault_all(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault), 0});
}

void HttpServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  // met keeps its total, and a request already held works on its own copy of the fault.
  impl_->faults.clear();
}

void HttpServer::release_held() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_round;
  }
  impl_->changed.notify_all();
}

std::size_t HttpServer::faults_met() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->met;
}

bool HttpServer::wait_for_faults(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // met never goes down, so count is a total since construction: after two faults, waiting for one
  // more means passing 3.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->met >= count; });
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

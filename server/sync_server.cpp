#include "server/sync_server.h"

#include <pthread.h>

#include <array>
#include <asio.hpp>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "export/exporter.h"
#include "platform/utf8.h"
#include "server/response.h"
#include "server/route.h"
#include "server/transfer_tickets.h"
#include "storage/pairing.h"
#include "storage/pairing_store.h"

namespace vantori {
namespace {

using asio::ip::tcp;

constexpr std::size_t kReadSize = 16'384;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// After a response, what the peer still sends is read and dropped for this long (or up to this
// much), so that closing does not reset the connection before the peer has read the response.
constexpr std::chrono::milliseconds kLingerTime{1'000};
constexpr std::size_t kLingerBytes = 1 << 20;

}  // namespace

struct SyncServer::Impl {
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool cancelled = false;
  };

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& server, tcp::socket socket)
        : server(server), socket(std::move(socket)), timer(this->socket.get_executor()) {
      ++server.openConnections;
    }
    ~Connection() { --server.openConnections; }

    Impl& server;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string buffer;
    std::array<char, kReadSize> chunk{};
    std::string head;
    Response response;
    std::string responseText;
    std::size_t lingered = 0;
    bool answered = false;
  };

  Impl(SyncServer& owner, Options options) : owner(owner), options(std::move(options)) {
    if (!this->options.clock) this->options.clock = [] { return std::chrono::system_clock::now(); };
  }

  // --- all of the following runs on the server thread, except update, issue and snapshot ---

  std::chrono::system_clock::time_point now() const { return options.clock(); }

  // Opens, binds and listens on every local interface: dual-stack where the system offers IPv6,
  // else IPv4 only. False when the port cannot be had.
  static bool listenOn(tcp::acceptor& acceptor, std::uint16_t port) {
    asio::error_code error;
    acceptor.open(tcp::v6(), error);
    if (!error) {
      acceptor.set_option(asio::ip::v6_only(false), error);
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
      acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port), error);
      if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        return !error;
      }
      asio::error_code ignored;
      acceptor.close(ignored);
      if (error != asio::error::address_family_not_supported && error != std::errc::address_not_available) {
        return false;
      }
    }
    acceptor.open(tcp::v4(), error);
    if (error) return false;
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      asio::error_code ignored;
      acceptor.close(ignored);
      return false;
    }
    return true;
  }

  void launch(std::uint16_t port) {
    if (listener) {
      listener->cancelled = true;
      asio::error_code ignored;
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
    auto next = std::make_shared<Listener>(io);
    if (!listenOn(next->acceptor, port)) {
      if (port != 0) launch(0);
      return;
    }
    listener = next;
    asio::error_code error;
    const tcp::endpoint bound = next->acceptor.local_endpoint(error);
    accept(next);
    if (!error && owner.onReady) owner.onReady(bound.port());
  }

  void accept(const std::shared_ptr<Listener>& current) {
    current->acceptor.async_accept([this, current](const asio::error_code& error, tcp::socket socket) {
      if (current->cancelled) return;
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Too many open files and the like pass; keep the listener and try again shortly.
        current->retry.expires_after(options.acceptRetryDelay);
        current->retry.async_wait([this, current](const asio::error_code& waited) {
          if (!waited && !current->cancelled) accept(current);
        });
        return;
      }
      if (openConnections >= options.maxConnections) {
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        begin(std::make_shared<Connection>(*this, std::move(socket)));
      }
      accept(current);
    });
  }

  void begin(const std::shared_ptr<Connection>& connection) {
    connection->timer.expires_after(options.headTimeout);
    connection->timer.async_wait([connection](const asio::error_code& error) {
      if (error || connection->answered) return;
      asio::error_code ignored;
      connection->socket.close(ignored);
    });
    receive(connection);
  }

  void receive(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->chunk), [this, connection](const asio::error_code& error, std::size_t count) {
          std::string& buffer = connection->buffer;
          // Earlier bytes held no terminator, so the search starts just before the new ones.
          const std::size_t searchFrom = buffer.size() >= kHeadEnd.size() - 1 ? buffer.size() - (kHeadEnd.size() - 1) : 0;
          buffer.append(connection->chunk.data(), count);
          const std::size_t end = buffer.find(kHeadEnd, searchFrom);
          if (end != std::string::npos) {
            connection->answered = true;
            connection->timer.cancel();
            connection->head = utf8::repair(std::string_view(buffer).substr(0, end));
            std::string().swap(buffer);
            answer(connection);
            return;
          }
          if (error || buffer.size() > kReadSize) {
            close(*connection);
            return;
          }
          receive(connection);
        });
  }

  ServedState snapshot() {
    std::lock_guard guard(lock);
    return ServedState{pairing.token, pairing.key, guids, folder};
  }

  void answer(const std::shared_ptr<Connection>& connection) {
    const ServedState state = snapshot();
    const TicketLookup findTicket = [this](const std::string& ticket) {
      std::lock_guard guard(lock);
      return tickets.find(ticket);
    };
    connection->response = route(connection->head, state, findTicket, now());
    if (connection->response.manifestServed && owner.onPhoneSync) owner.onPhoneSync(now());
    send(connection);
  }

  void send(const std::shared_ptr<Connection>& connection) {
    connection->responseText = responseHead(connection->response);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(connection->responseText),
                                                       asio::buffer(connection->response.body)};
    asio::async_write(connection->socket, buffers, [this, connection](const asio::error_code& error, std::size_t) {
      // The body can be large; it is not needed once written.
      std::vector<std::uint8_t>().swap(connection->response.body);
      if (error) {
        close(*connection);
        return;
      }
      if (connection->response.status == 200 && connection->head.starts_with("GET /v1/transfer/") &&
          owner.onTransferSent) {
        owner.onTransferSent();
      }
      asio::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
      connection->timer.expires_after(kLingerTime);
      connection->timer.async_wait([connection](const asio::error_code& waited) {
        if (!waited) close(*connection);
      });
      linger(connection);
    });
  }

  void linger(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->chunk), [this, connection](const asio::error_code& error, std::size_t count) {
          connection->lingered += count;
          if (error || connection->lingered > kLingerBytes) {
            close(*connection);
            return;
          }
          linger(connection);
        });
  }

  static void close(Connection& connection) {
    asio::error_code ignored;
    connection.timer.cancel();
    connection.socket.close(ignored);
  }

  SyncServer& owner;
  Options options;
  // Declared before the io_context: connections count themselves down while it is destroyed.
  std::size_t openConnections = 0;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<Listener> listener;

  std::mutex lock;
  Pairing pairing;
  std::set<std::string> guids;
  std::filesystem::path folder = "/";
  TransferTickets tickets;

  std::thread thread;
};

SyncServer::SyncServer() : SyncServer(Options{}) {}

SyncServer::SyncServer(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  if (std::optional<Pairing> loaded = PairingStore::load()) {
    impl_->pairing = std::move(*loaded);
  } else {
    impl_->pairing = PairingStore::reset();
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    // The thread name is the queue's label cut to the 15 characters Linux allows.
    pthread_setname_np(pthread_self(), "VantoriSync.ser");
    while (true) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception&) {
        // A failed request step (for example memory running out) costs only its connection.
      }
    }
  });
}

SyncServer::~SyncServer() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  if (impl_->listener) {
    asio::error_code ignored;
    impl_->listener->acceptor.close(ignored);
  }
}

void SyncServer::start(std::uint16_t preferredPort) {
  asio::post(impl_->io, [impl = impl_.get(), preferredPort] { impl->launch(preferredPort); });
}

void SyncServer::update(std::set<std::string> guids, std::filesystem::path folder) {
  std::lock_guard guard(impl_->lock);
  impl_->guids = std::move(guids);
  impl_->folder = std::move(folder);
}

std::optional<TransferGrant> SyncServer::issueTransfer(const std::string& fileName) {
  std::lock_guard guard(impl_->lock);
  if (impl_->guids.size() != 1) return std::nullopt;
  const std::vector<ManifestItem> items = Exporter::manifest(impl_->folder, impl_->guids);
  bool offered = false;
  for (const ManifestItem& item : items) {
    if (item.file == fileName && item.size <= kMaxTransferSize) {
      offered = true;
      break;
    }
  }
  if (!offered) return std::nullopt;
  return impl_->tickets.issue(fileName, impl_->now());
}

}  // namespace vantori

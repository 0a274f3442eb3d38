#include "server/sync_server.h"

#include <pthread.h>

#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/syscall.h"
#include "server/head_buffer.h"
#include "server/response.h"
#include "server/route.h"
#include "server/transfer_tickets.h"
#include "storage/pairing.h"

namespace vantori {
namespace {

using asio::ip::tcp;

// A streamed body is read, sealed and sent in pieces of this size: all a connection holds of it.
constexpr std::size_t kPieceSize = 256 * 1024;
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
    Connection(Impl& server, tcp::socket socket, asio::ip::address peer)
        : server(server), socket(std::move(socket)), timer(this->socket.get_executor()), peer(std::move(peer)) {
      ++server.openConnections;
      ++server.peerConnections[this->peer];
    }
    ~Connection() {
      --server.openConnections;
      const auto counted = server.peerConnections.find(peer);
      if (counted != server.peerConnections.end() && --counted->second == 0) server.peerConnections.erase(counted);
    }

    Impl& server;
    tcp::socket socket;
    asio::steady_timer timer;
    asio::ip::address peer;
    HeadBuffer headBuffer;
    std::array<char, kMaxHeadRead> chunk{};
    std::string head;
    Response response;
    std::string responseText;
    // The streamed body: the piece being sent, its seal, the plaintext bytes sent so far.
    std::vector<std::uint8_t> piece;
    std::optional<crypto::SealStream> seal;
    std::int64_t streamed = 0;
    // While sending: when the peer last accepted bytes.
    std::chrono::steady_clock::time_point progressAt;
    bool sending = false;
    std::size_t lingered = 0;
    bool answered = false;
  };

  Impl(SyncServer& owner, Pairing pairing, ServableItems items, Options options)
      : owner(owner), options(std::move(options)), items(std::move(items)), pairing(std::move(pairing)) {
    if (!this->options.clock) this->options.clock = Clock::system();
  }

  // --- all of the following runs on the server thread, except update, issue and snapshot ---

  std::chrono::system_clock::time_point now() const { return options.clock->now(); }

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
      asio::error_code unknown;
      const tcp::endpoint remote = socket.remote_endpoint(unknown);
      const asio::ip::address peer = unknown ? asio::ip::address() : peerAddress(remote.address());
      const auto counted = peerConnections.find(peer);
      const std::size_t fromPeer = counted == peerConnections.end() ? 0 : counted->second;
      if (unknown || openConnections >= options.maxConnections || fromPeer >= options.maxConnectionsPerPeer) {
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        begin(std::make_shared<Connection>(*this, std::move(socket), peer));
      }
      accept(current);
    });
  }

  // One host is one address, whether it came over IPv4 or as an IPv4-mapped IPv6 address.
  static asio::ip::address peerAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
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
          const HeadBuffer::State state = connection->headBuffer.add(std::string_view(connection->chunk.data(), count));
          if (state == HeadBuffer::State::Complete) {
            connection->answered = true;
            connection->timer.cancel();
            connection->head = connection->headBuffer.takeHead();
            answer(connection);
            return;
          }
          if (error || state == HeadBuffer::State::TooLarge) {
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
    connection->response = route(connection->head, state, items, findTicket, now());
    if (connection->response.manifestServed && owner.onPhoneSync) owner.onPhoneSync(now());
    send(connection);
  }

  // Writes the head and the body, then lingers. Every byte the peer accepts counts as progress;
  // a peer that accepts none for the stall timeout loses its connection.
  void send(const std::shared_ptr<Connection>& connection) {
    connection->responseText = responseHead(connection->response);
    connection->sending = true;
    connection->progressAt = std::chrono::steady_clock::now();
    watchStall(connection);
    if (connection->response.source) {
      connection->seal = crypto::SealStream::begin(connection->response.source->key, connection->response.source->aad);
      if (!connection->seal) {
        close(*connection);
        return;
      }
      sendPiece(connection);
      return;
    }
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(connection->responseText),
                                                       asio::buffer(connection->response.body)};
    write(connection, buffers, [this, connection] { finish(connection); });
  }

  template <typename Buffers, typename Done>
  void write(const std::shared_ptr<Connection>& connection, const Buffers& buffers, Done done) {
    asio::async_write(
        connection->socket, buffers,
        [connection](const asio::error_code& error, std::size_t written) -> std::size_t {
          if (written > 0) connection->progressAt = std::chrono::steady_clock::now();
          return asio::transfer_all()(error, written);
        },
        [connection, done = std::move(done)](const asio::error_code& error, std::size_t) {
          if (error) {
            close(*connection);
            return;
          }
          done();
        });
  }

  void watchStall(const std::shared_ptr<Connection>& connection) {
    connection->timer.expires_at(connection->progressAt + options.stallTimeout);
    connection->timer.async_wait([this, connection](const asio::error_code& error) {
      if (error || !connection->sending) return;
      if (std::chrono::steady_clock::now() - connection->progressAt >= options.stallTimeout) {
        close(*connection);
        return;
      }
      watchStall(connection);
    });
  }

  // The next piece of a streamed body: read from the file, sealed where it lies, sent; the first
  // carries the head and the nonce before it, the last the tag after it. A file that ends early
  // closes the connection: the peer sees a short body, never a padded one.
  void sendPiece(const std::shared_ptr<Connection>& connection) {
    const BodySource& source = *connection->response.source;
    const bool first = connection->piece.empty();
    if (first) connection->piece.resize(crypto::kNonceSize + kPieceSize + crypto::kTagSize);
    std::uint8_t* data = connection->piece.data();
    std::size_t at = 0;
    if (first) {
      std::memcpy(data, connection->seal->nonce().data(), crypto::kNonceSize);
      at = crypto::kNonceSize;
    }
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::int64_t>(kPieceSize, source.length - connection->streamed));
    for (std::size_t done = 0; done < size;) {
      const ssize_t got = sys::retryOnInterrupt([&] {
        return ::pread(source.file->get(), data + at + done, size - done,
                       static_cast<off_t>(source.offset + connection->streamed + static_cast<std::int64_t>(done)));
      });
      if (got <= 0) {
        close(*connection);
        return;
      }
      done += static_cast<std::size_t>(got);
    }
    if (!connection->seal->update(std::span<const std::uint8_t>(data + at, size), data + at)) {
      close(*connection);
      return;
    }
    at += size;
    connection->streamed += static_cast<std::int64_t>(size);
    const bool last = connection->streamed == source.length;
    if (last) {
      if (!connection->seal->finish(std::span<std::uint8_t, crypto::kTagSize>(data + at, crypto::kTagSize))) {
        close(*connection);
        return;
      }
      at += crypto::kTagSize;
    }
    const std::array<asio::const_buffer, 2> buffers = {
        first ? asio::buffer(connection->responseText) : asio::const_buffer(), asio::buffer(data, at)};
    write(connection, buffers, [this, connection, last] {
      if (last) {
        finish(connection);
      } else {
        sendPiece(connection);
      }
    });
  }

  void finish(const std::shared_ptr<Connection>& connection) {
    // Every byte of a transfer's body went out: the phone has the chat.
    if (connection->response.status == 200 && connection->head.starts_with("GET ") &&
        std::string_view(connection->head).substr(4).starts_with(kTransferPathPrefix) && owner.onTransferSent) {
      owner.onTransferSent();
    }
    // The body can be large; it is not needed once written.
    connection->sending = false;
    std::vector<std::uint8_t>().swap(connection->response.body);
    std::vector<std::uint8_t>().swap(connection->piece);
    connection->response.source.reset();
    connection->seal.reset();
    asio::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->timer.expires_after(kLingerTime);
    connection->timer.async_wait([connection](const asio::error_code& waited) {
      if (!waited) close(*connection);
    });
    linger(connection);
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
    connection.sending = false;
    connection.timer.cancel();
    connection.socket.close(ignored);
  }

  SyncServer& owner;
  Options options;
  const ServableItems items;
  // Declared before the io_context: connections count themselves down while it is destroyed.
  std::size_t openConnections = 0;
  std::map<asio::ip::address, std::size_t> peerConnections;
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

SyncServer::SyncServer(Pairing pairing, ServableItems items)
    : SyncServer(std::move(pairing), std::move(items), Options{}) {}

SyncServer::SyncServer(Pairing pairing, ServableItems items, Options options)
    : impl_(std::make_unique<Impl>(*this, std::move(pairing), std::move(items), std::move(options))) {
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

std::optional<TransferGrant> SyncServer::issueTransfer(const ManifestItem& item) {
  if (item.size > kMaxTransferSize) return std::nullopt;
  const std::chrono::system_clock::time_point now = impl_->now();
  std::lock_guard guard(impl_->lock);
  if (impl_->guids.size() != 1) return std::nullopt;
  return impl_->tickets.issue(item.file, now);
}

}  // namespace vantori

// The socket layer over real loopback connections: exclusive ports, deadlines, closes and wake-ups.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/error.h"
#include "net/socket.h"

namespace veltrano::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Listener listener;
  Socket client;
  Socket server;
};

Pair connected_pair(int port = 0) {
  Pair pair;
  pair.listener = Listener::bind_loopback(port);
  pair.client = connect_loopback(pair.listener.port(), deadline_in(5s));
  pair.server = pair.listener.accept(deadline_in(5s));
  return pair;
}

std::string read_all(Socket& socket, std::size_t size) {
  std::string text;
  char buffer[4096];
  while (text.size() < size) {
    const IoResult r = read_some(socket, buffer, deadline_in(5s));
    if (r.status != IoStatus::ok) break;
    text.append(buffer, r.bytes);
  }
  return text;
}

TEST(Listener, OwnsItsPortAlone) {
  Listener first = Listener::bind_loopback(0);
  ASSERT_GT(first.port(), 0);
  const std::string port = std::to_string(first.port());
  try {
    Listener second = Listener::bind_loopback(first.port());
    FAIL() << "a second listener bound port " << port;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Le port " + port + " est deja utilise sur 127.0.0.1");
  }
  // The first one still serves.
  Socket client = connect_loopback(first.port(), deadline_in(5s));
  EXPECT_TRUE(first.accept(deadline_in(5s)));
}

TEST(Listener, RebindsItsPortRightAfterAServedConnectionClosed) {
  int port = 0;
  {
    Pair pair = connected_pair();
    port = pair.listener.port();
    ASSERT_EQ(write_all(pair.client, "ping", deadline_in(5s)).status, IoStatus::ok);
    ASSERT_EQ(read_all(pair.server, 4), "ping");
    ASSERT_EQ(write_all(pair.server, "pong", deadline_in(5s)).status, IoStatus::ok);
    ASSERT_EQ(read_all(pair.client, 4), "pong");
    // The server side closes first, so its end of the connection is the one left in TIME_WAIT.
    pair.server.close();
    char byte;
    EXPECT_EQ(read_some(pair.client, std::span<char>(&byte, 1), deadline_in(5s)).status, IoStatus::closed);
  }
  Listener again = Listener::bind_loopback(port);
  EXPECT_EQ(again.port(), port);
}

TEST(Listener, AcceptEndsAtItsDeadline) {
  Listener listener = Listener::bind_loopback(0);
  const auto start = Clock::now();
  EXPECT_FALSE(listener.accept(deadline_in(50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(listener.accept());
}

TEST(Connect, RefusedPortIsAnError) {
  int port = 0;
  {
    Listener listener = Listener::bind_loopback(0);
    port = listener.port();
  }
  EXPECT_THROW(connect_loopback(port, deadline_in(5s)), Error);
}

TEST(Io, ReadsTimeOutAndSeeThePeerClose) {
  Pair pair = connected_pair();
  char buffer[16];
  EXPECT_EQ(read_some(pair.server, buffer).status, IoStatus::would_block);
  const auto start = Clock::now();
  EXPECT_EQ(read_some(pair.server, buffer, deadline_in(50ms)).status, IoStatus::timeout);
  EXPECT_GE(Clock::now() - start, 50ms);

  ASSERT_EQ(write_all(pair.client, "last", deadline_in(5s)).status, IoStatus::ok);
  shutdown_send(pair.client);
  EXPECT_EQ(read_all(pair.server, 4), "last");
  EXPECT_EQ(read_some(pair.server, buffer, deadline_in(5s)).status, IoStatus::closed);
  pair.client.close();
}

TEST(Io, WriteAllMovesMoreThanTheSocketBuffers) {
  Pair pair = connected_pair();
  std::string data(8 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] { received = read_all(pair.server, data.size()); });
  const IoResult written = write_all(pair.client, data, deadline_in(20s));
  reader.join();
  EXPECT_EQ(written.status, IoStatus::ok);
  EXPECT_EQ(written.bytes, data.size());
  EXPECT_TRUE(received == data);
}

TEST(Io, WriteAllStopsAtItsDeadlineWhenThePeerNeverReads) {
  Pair pair = connected_pair();
  const std::string data(64 << 20, 'x');
  const IoResult written = write_all(pair.client, data, deadline_in(100ms));
  EXPECT_EQ(written.status, IoStatus::timeout);
  EXPECT_LT(written.bytes, data.size());
}

TEST(Io, WritingToAClosedPeerFailsWithoutASignal) {
  Pair pair = connected_pair();
  pair.server.close();
  const std::string data(1 << 20, 'x');
  IoResult written;
  // The first write may still be taken by the kernel; the reset shows on a later one.
  for (int i = 0; i < 20 && written.status != IoStatus::closed; ++i) written = write_all(pair.client, data, deadline_in(1s));
  EXPECT_EQ(written.status, IoStatus::closed);
}

TEST(Waker, EndsABlockedReadAndPollFromAnotherThread) {
  Pair pair = connected_pair();
  Waker waker;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  char buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(read_some(pair.server, buffer, deadline_in(10s), &waker).status, IoStatus::would_block);
  EXPECT_LT(Clock::now() - start, 5s);
  other.join();

  PollItem items[] = {waker.item()};
  EXPECT_EQ(poll(items, deadline_in(0ms)), 1);
  EXPECT_TRUE(items[0].readable);
  waker.wake();
  waker.drain();
  EXPECT_EQ(poll(items, deadline_in(10ms)), 0);
  EXPECT_FALSE(items[0].readable);
}

TEST(Socket, MovesOwnership) {
  Pair pair = connected_pair();
  Socket moved = std::move(pair.server);
  EXPECT_FALSE(pair.server.valid());
  ASSERT_TRUE(moved.valid());
  Socket other;
  other = std::move(moved);
  EXPECT_FALSE(moved.valid());
  ASSERT_EQ(write_all(pair.client, "x", deadline_in(5s)).status, IoStatus::ok);
  EXPECT_EQ(read_all(other, 1), "x");
}

}  // namespace
}  // namespace veltrano::net

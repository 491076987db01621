// Events and listeners, values and actions of the object base, the logger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kestrawl/logger.h"
#include "kestrawl/object.h"
#include "log_capture.h"

namespace kestrawl {
namespace {

// Drives the object base's events, its answers for unknown values and actions, and the logger, and
// checks what callbacks recorded in local vectors and counters. TestObject makes registerEvent
// callable from the tests, since an event has to be declared before it can be listened to or
// emitted. The threaded tests run a second thread that emits or logs without pause while the main
// thread swaps callbacks. The logger's sink and level are shared by the whole process, so a test
// that changes them sets them again before it ends.
class TestObject : public KestrawlObject {
 public:
  using KestrawlObject::registerEvent;
};

TEST(Events, ListenersRunInOrderWithTheEmittedData) {
  TestObject object;
  object.registerEvent("speechStarted", KWAnyMap{{"name", KWAny("speechStarted")}});
  object.registerEvent("speechEnded", KWAnyMap{{"name", KWAny("speechEnded")}});
  std::vector<std::string> calls;
  object.addEventListener("speechEnded", [&](const std::string& e, const KWAny& d) {
    // The payload holds the number 48000 under "end"; convert turns it into text, so the entry
    // reads "1:speechEnded:48000".
    calls.push_back("1:" + e + ":" + d.get<KWAnyMap>().at("end").convert<std::string>());
  });
  auto second =
      object.addEventListener("speechEnded", [&](const std::string& e, const KWAny&) { calls.push_back("2:" + e); });
  object.addEventListener("speechStarted", [&](const std::string& e, const KWAny&) { calls.push_back("3:" + e); });

  object.emitEvent("speechEnded", KWAny(KWAnyMap{{"end", KWAny(48000)}}));
  object.emitEvent("speechStarted", KWAny(KWAnyMap{}));
  EXPECT_THAT(calls, ::testing::ElementsAre("1:speechEnded:48000", "2:speechEnded", "3:speechStarted"));

  calls.clear();
  EXPECT_TRUE(object.removeEventListener(second));
  // A second removal with the same id answers false instead of throwing.
  EXPECT_FALSE(object.removeEventListener(second));
  object.emitEvent("speechEnded", KWAny(KWAnyMap{{"end", KWAny(1)}}));
  EXPECT_THAT(calls, ::testing::ElementsAre("1:speechEnded:1"));
}

TEST(Events, DeclarationsAreKeptInOrderWithTheirSchemas) {
  TestObject object;
  KWAnyMap schema{{"name", KWAny("b")}, {"description", KWAny("second")}};
  object.registerEvent("b", KWAnyMap{});
  object.registerEvent("a", KWAnyMap{});
  // Declaring "b" again replaces its empty schema but keeps its first place, so the names stay b,
  // a.
  object.registerEvent("b", schema);
  EXPECT_THAT(object.getEventNames(), ::testing::ElementsAre("b", "a"));
  EXPECT_EQ(object.getEventSchema("b"), schema);
  EXPECT_TRUE(object.hasEvent("a"));
  EXPECT_FALSE(object.hasEvent("c"));
}

TEST(Events, UndeclaredEventsAreErrors) {
  TestObject object;
  object.registerEvent("known", KWAnyMap{});
  EXPECT_THROW(object.emitEvent("unknown", KWAny()), std::invalid_argument);
  EXPECT_THROW(object.addEventListener("unknown", [](const std::string&, const KWAny&) {}), std::invalid_argument);
  EXPECT_THROW(object.getEventSchema("unknown"), std::invalid_argument);
  // A declared event may be emitted with no listeners and an empty value.
  EXPECT_NO_THROW(object.emitEvent("known", KWAny()));
}

TEST(Events, AThrowingListenerStopsThatEmissionOnly) {
  TestObject object;
  object.registerEvent("e", KWAnyMap{});
  int later = 0;
  object.addEventListener("e", [](const std::string&, const KWAny&) { throw std::runtime_error("listener failed"); });
  object.addEventListener("e", [&](const std::string&, const KWAny&) { ++later; });
  // The listener's exception reaches the caller of emitEvent, and the listener added after it is
  // not run, so later stays 0.
  EXPECT_THROW(object.emitEvent("e", KWAny()), std::runtime_error);
  EXPECT_EQ(later, 0);
}

TEST(Events, ListenersChangeWhileAnotherThreadEmits) {
  TestObject object;
  object.registerEvent("e", KWAnyMap{});
  std::atomic<int> heard{0};
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) object.emitEvent("e", KWAny(1));
  });
  for (int i = 0; i < 200; ++i) {
    auto id = object.addEventListener("e", [&](const std::string&, const KWAny&) { ++heard; });
    object.removeEventListener(id);
  }
  // The listeners of the loop may all have come and gone between two emissions, leaving heard at
  // 0. This one stays until the emitter has called it, so the wait below can end.
  auto id = object.addEventListener("e", [&](const std::string&, const KWAny&) { ++heard; });
  while (heard == 0) std::this_thread::yield();
  stop = true;
  emitter.join();
  object.removeEventListener(id);
  EXPECT_GT(heard.load(), 0);
}

// Records the thread that destroys it: what the emitting (audio) thread must never do.
struct DestroyedOn {
  std::atomic<int>* onEmitter;
  std::thread::id emitter;
  ~DestroyedOn() {
    if (std::this_thread::get_id() == emitter) ++*onEmitter;
  }
};

TEST(Events, TheEmittingThreadNeverFreesAListenerOrASnapshot) {
  TestObject object;
  object.registerEvent("e", KWAnyMap{});
  std::atomic<bool> stop{false};
  std::atomic<int> freedOnEmitter{0}, emissions{0};
  std::thread emitter([&] {
    while (!stop) {
      object.emitEvent("e", KWAny(1));
      ++emissions;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The id has to be read before the join, after which the thread object no longer carries it.
    // The temporary copied into the shared object dies on the main thread and so adds nothing to
    // the count.
    auto sentinel = std::make_shared<DestroyedOn>(DestroyedOn{&freedOnEmitter, emitter.get_id()});
    const auto id = object.addEventListener("e", [sentinel](const std::string&, const KWAny&) {});
    // From here only copies of the listener own the sentinel, so its destructor runs on whichever
    // thread drops the last one.
    sentinel.reset();
    // The first emission counted after this may have begun before the listener was added; the
    // second must have begun later. Hence the wait for two.
    const int before = emissions.load();
    while (emissions.load() < before + 2) std::this_thread::yield();  // an emission holds it now and then
    object.removeEventListener(id);
  }
  stop = true;
  emitter.join();
  EXPECT_EQ(freedOnEmitter.load(), 0);
}

TEST(ObjectBase, UnknownNamesAnswerFailuresNamingThem) {
  TestObject object;
  // Unlike undeclared events, which throw, these calls answer a result that carries the message.
  EXPECT_EQ(object.setValue("threshold", KWAny(0.5f)).error(), "unknown value: threshold");
  EXPECT_EQ(object.getValue("speechPadMs").error(), "unknown value: speechPadMs");
  EXPECT_EQ(object.callAction("reset", KWAnyMap{}).error(), "unknown action: reset");
}

TEST(Logger, SinkReceivesLinesWithLevelsAndDebugIsFiltered) {
  testing::LogCapture capture;
  Logger::error("bad");
  Logger::info("fine");
  Logger::debug("hidden");
  Logger::setMinimumLevel(Logger::Level::Debug);
  Logger::debug("shown");
  // The level outlives this test, so it goes back to Info for the tests that follow.
  Logger::setMinimumLevel(Logger::Level::Info);
  using L = testing::LogCapture::Line;
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre(L{Logger::Level::Error, "bad"}, L{Logger::Level::Info, "fine"},
                                                      L{Logger::Level::Debug, "shown"}));
}

TEST(Logger, ALoggingThreadNeverFreesAReplacedSink) {
  std::atomic<bool> stop{false};
  std::atomic<int> freedOnLogger{0}, lines{0};
  std::thread logger([&] {
    while (!stop) {
      Logger::info("line");
      ++lines;
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto sentinel = std::make_shared<DestroyedOn>(DestroyedOn{&freedOnLogger, logger.get_id()});
    // Each round replaces the sink of the round before, possibly while the other thread is still
    // inside it.
    Logger::setSink([sentinel](Logger::Level, std::string_view) {});
    sentinel.reset();
    const int before = lines.load();
    while (lines.load() < before + 2) std::this_thread::yield();
  }
  stop = true;
  logger.join();
  Logger::setSink({});
  EXPECT_EQ(freedOnLogger.load(), 0);
}

TEST(Logger, RestoringTheSinkStopsCapture) {
  std::vector<std::string> outer;
  auto previous = Logger::setSink([&](Logger::Level, std::string_view l) { outer.emplace_back(l); });
  {
    testing::LogCapture inner;
    Logger::info("inner");
    EXPECT_EQ(inner.texts(), std::vector<std::string>{"inner"});
  }
  Logger::info("outer");
  // The outer sink refers to a local vector, so it must be uninstalled before the test returns.
  Logger::setSink(previous);
  EXPECT_EQ(outer, std::vector<std::string>{"outer"});
}

}  // namespace
}  // namespace kestrawl

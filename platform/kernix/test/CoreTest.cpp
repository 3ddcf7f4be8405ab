/*
 * Tests the base layer: reference counting, weak references, optionals, message formatting,
 * exceptions and logging. The object tests use types that count their own destructions and compare
 * that counter with the reference count after each step. Two of them run threads against one
 * object and check the totals after joining. The logger test changes process-wide state, namely
 * sinks, levels and stderr output, and puts the output setting back at the end.
 */
#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/Optional.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Kernix;

namespace {

// Counts its destructions in the caller's variable, which must outlive the object. Plain and
// Linkable do the same on other bases: Shared, and a base that weak references can point to.
struct Counted : ObjectImpl {
   explicit Counted(int* deaths)
      : deaths(deaths)
   {}
   ~Counted() override { ++*deaths; }
   int* deaths;
};

struct Plain : Shared<Plain> {
   explicit Plain(int* deaths)
      : deaths(deaths)
   {}
   ~Plain() { ++*deaths; }
   int* deaths;
};

struct Linkable : WeakLinkableImpl<ObjectImpl> {
   explicit Linkable(int* deaths)
      : deaths(deaths)
   {}
   ~Linkable() override { ++*deaths; }
   int* deaths;
};

} // namespace

TEST(KernixObject, RefCountIsExactAndLastReleaseDestroysOnce)
{
   int deaths = 0;
   // The raw pointer takes no part in the counting. It is there to read the count and must not be
   // used once the block below has ended.
   auto* raw = new Counted(&deaths);
   EXPECT_EQ(raw->GetRefCount(), 0);
   {
      Ref<Counted> a(raw);
      EXPECT_EQ(a->GetRefCount(), 1);
      Ref<Counted> b = a;
      EXPECT_EQ(raw->GetRefCount(), 2);
      // A move hands over b's reference, so the count stays at 2 and b is left empty.
      Ref<Counted> c = std::move(b);
      EXPECT_EQ(raw->GetRefCount(), 2);
      EXPECT_FALSE(b);
      a = a; // self-assignment keeps the object
      EXPECT_EQ(raw->GetRefCount(), 2);
      // Now a, c and base each hold one. Once c and a let go, base alone keeps the object until
      // the block ends.
      Ref<ObjectImpl> base = c;
      EXPECT_EQ(raw->GetRefCount(), 3);
      c.Reset();
      a = nullptr;
      EXPECT_EQ(deaths, 0);
      EXPECT_EQ(raw->GetRefCount(), 1);
   }
   EXPECT_EQ(deaths, 1);

   // Copying an object does not copy its count.
   Counted stackObj(&deaths);
   Ref<Counted> held(&stackObj);
   // The copy starts at 0 although stackObj is at 1, since references point to one object and not
   // to its copies.
   Counted copy(stackObj);
   EXPECT_EQ(copy.GetRefCount(), 0);
   // Gives up the pointer without releasing it. A normal release would bring the count to 0 and
   // delete an object that lives on the stack.
   held.Detach();
}

TEST(KernixObject, ConcurrentReferencesBalance)
{
   int deaths = 0;
   Ref<Counted> r(new Counted(&deaths));
   std::vector<std::thread> threads;
   // Makes 40000 increments and as many decrements. A single lost update would leave the count
   // different from 1 after the joins.
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < 10000; ++i) {
            Ref<Counted> copy = r;
         }
      });
   }
   for (auto& t : threads)
      t.join();
   EXPECT_EQ(r->GetRefCount(), 1);
   r.Reset();
   EXPECT_EQ(deaths, 1);
}

TEST(KernixObject, SharedAndAtomicInstall)
{
   int deaths = 0;
   Ref<Plain> slot;
   auto* first = new Plain(&deaths);
   auto* second = new Plain(&deaths);
   // Holds the object that will be refused. Its count of 1 afterwards shows that the failed
   // install took no reference.
   Ref<Plain> keepSecond(second);
   EXPECT_TRUE(slot.AtomicInstall(first));
   EXPECT_FALSE(slot.AtomicInstall(second));
   EXPECT_EQ(slot.AtomicGet(), first);
   EXPECT_EQ(first->GetRefCount(), 1);
   EXPECT_EQ(second->GetRefCount(), 1);
   slot.Reset();
   keepSecond.Reset();
   EXPECT_EQ(deaths, 2);

   StaticSingletonRef<Counted> single;
   int d2 = 0;
   Ref<Counted> a(new Counted(&d2)), b(new Counted(&d2));
   EXPECT_EQ(single.Install(a.get()), a.get());
   // The slot is filled already, so Install returns the first object and leaves b at one
   // reference. The count of 2 on a is its own Ref plus the slot.
   EXPECT_EQ(single.Install(b.get()), a.get());
   EXPECT_EQ(a->GetRefCount(), 2);
   EXPECT_EQ(b->GetRefCount(), 1);
   a->DecRef(); // the slot's reference: a process-lifetime slot never drops it
}

TEST(KernixObject, WeakRefDoesNotKeepAliveAndExpires)
{
   int deaths = 0;
   Ref<Linkable> strong(new Linkable(&deaths));
   WeakRef<Linkable> weak(strong);
   EXPECT_TRUE(strong->HasLink());
   {
      Ref<Linkable> again = weak.Lock();
      ASSERT_TRUE(again);
      EXPECT_EQ(again.get(), strong.get());
      // Two strong references, strong and again; the weak one is not counted.
      EXPECT_EQ(strong->GetRefCount(), 2);
   }
   strong.Reset();
   EXPECT_EQ(deaths, 1);
   EXPECT_TRUE(weak.Expired());
   EXPECT_FALSE(weak.Lock());
}

TEST(KernixOptional, BoolIsOneByteWithRawRules)
{
   static_assert(sizeof(Optional<bool>) == 1);
   Optional<bool> o;
   EXPECT_FALSE(o.IsSet());
   EXPECT_EQ(o.GetRawByte(), 0xFF);
   o = true;
   EXPECT_EQ(o.GetRawByte(), 1);
   o = false;
   EXPECT_EQ(o.GetRawByte(), 0);
   EXPECT_TRUE(o.IsSet());
   EXPECT_FALSE(o.GetValue());
   o.Reset();
   EXPECT_THROW(o.GetValue(), InvalidStateException);

   struct Case {
      uint8_t raw;
      bool set;
      bool value;
   };
   // Only 0x00 and 0x01 hold a value here. The rows with the top bit set read as unset whatever
   // their low bits are, so 0x81 is not true.
   for (Case c : {Case{0x00, true, false}, Case{0x01, true, true}, Case{0xFF, false, false}, Case{0x80, false, false},
                  Case{0xFE, false, false}, Case{0x81, false, false}}) {
      Optional<bool> r;
      // Writes the byte directly, to reach patterns that assigning a bool does not produce.
      std::memcpy(&r, &c.raw, 1);
      EXPECT_EQ(r.IsSet(), c.set) << int(c.raw);
      if (c.set) {
         EXPECT_EQ(r.GetValue(), c.value) << int(c.raw);
      }
      EXPECT_EQ(r.GetValueOr(true), c.set ? c.value : true);
   }
   // Unset values compare equal although a default one holds the byte 0xFF, so equality goes by
   // state.
   EXPECT_EQ(Optional<bool>::FromRawByte(0x90), Optional<bool>());
}

TEST(KernixOptional, ValueSemantics)
{
   Optional<std::string> s;
   EXPECT_FALSE(s);
   s = std::string("x");
   Optional<std::string> t = s;
   EXPECT_EQ(*t, "x");
   EXPECT_EQ(s, t);
   // The copy has its own storage, so resetting t leaves s holding "x".
   t.Reset();
   EXPECT_NE(s, t);
   EXPECT_EQ(t.GetValueOr("d"), "d");
}

namespace {
// Receives the object as an untyped pointer. It must point to a std::string, as the PrintFormatter
// in the table below arranges.
void WriteAngle(Writer& out, const void* v)
{
   out.Write("<");
   out.Write(*static_cast<const std::string*>(v));
   out.Write(">");
}
} // namespace

TEST(KernixFormat, Cases)
{
   std::string custom = "id";
   Exception ex("boom");
   struct Case {
      std::string got;
      const char* want;
   };
   // A placeholder takes all its digits: "%10" is the tenth argument and, with only one given,
   // stays as text instead of becoming the first argument and a 0. Numbers without an argument and
   // a lone percent sign are also kept. The smallest int64_t is written as a subtraction because
   // its magnitude does not fit a signed literal.
   const Case cases[] = {
      {ASPrint("%1", "a"), "a"},
      {ASPrint("%2-%1", "a", "b"), "b-a"},
      {ASPrint("%1%1", 7), "77"},
      {ASPrint("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "1 2 3 4 5 6 7 8 9 10"},
      {ASPrint("%10", 1), "%10"},
      {ASPrint("%3 missing", 1), "%3 missing"},
      {ASPrint("%0", 1), "%0"},
      {ASPrint("100%% of %1", "x"), "100% of x"},
      {ASPrint("%%1", 5), "%1"},
      {ASPrint("50%"), "50%"},
      {ASPrint("a % b", 1), "a % b"},
      {ASPrint("%1", -42), "-42"},
      {ASPrint("%1", uint32_t(4294967295u)), "4294967295"},
      {ASPrint("%1", int64_t(-9223372036854775807LL - 1)), "-9223372036854775808"},
      {ASPrint("%1/%2", true, false), "true/false"},
      {ASPrint("%1", 1.5), "1.5"},
      {ASPrint("%1", 0.1), "0.1"},
      {ASPrint("%1", std::string("s")), "s"},
      {ASPrint("%1", 'c'), "c"},
      {ASPrint("%1", static_cast<const char*>(nullptr)), "(null)"},
      {ASPrint("[%1]", ex), "[boom]"},
      {ASPrint("%1", PrintFormatter(&custom, WriteAngle)), "<id>"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.got, c.want);
}

TEST(KernixException, CloneAndThrowKeepDynamicClass)
{
   NotFoundException nf("id: 7");
   const Exception& base = nf;
   std::unique_ptr<Exception> clone(base.Clone());
   EXPECT_STREQ(clone->what(), "id: 7");
   // Called through a base pointer, yet it throws the derived class. A plain throw of the
   // dereferenced pointer would slice it to Exception.
   EXPECT_THROW(clone->Throw(), NotFoundException);
   EXPECT_STREQ(CanceledException().what(), "Operation was canceled");
   SystemException se(2, "open x");
   EXPECT_EQ(se.GetErrno(), 2);
   try {
      ThrowTypeMismatchException(typeid(int), typeid(std::string));
   } catch (const TypeMismatchException& e) {
      // Checks only the order of the two names, because the text of a type name differs between
      // compilers.
      std::string m = e.what();
      EXPECT_LT(m.find("int"), m.find("string"));
   }
}

TEST(KernixLogger, LevelFilteringAndContext)
{
   using namespace Kernix::Service;
   std::vector<std::string> lines;
   std::vector<std::string> ctx;
   LogManager::sInstance->SetStderrOutput(false);
   int id = LogManager::sInstance->AddSink([&](const LogRecord& r) {
      lines.emplace_back(std::string(r.text));
      std::string c;
      for (auto& [k, v] : *r.context)
         c += k + "=" + v + ";";
      ctx.push_back(c);
   });
   Ref<Logger> parent = Logger::sDefaultLogger->CreateLogger("KernixTestParent");
   parent->SetLevel(Logger::LEVEL_WARNING);
   Ref<Logger> child = parent->CreateLogger("KernixTestChild");
   // The child has no level of its own yet and reports the parent's, warning, which is 4.
   EXPECT_EQ(child->GetLevel(), 4);
   EXPECT_EQ(parent->CreateLogger("KernixTestChild").get(), child.get());

   child->Log(Logger::LEVEL_WARNING, "at %1", 4);
   // Info is 5 and lies above the limit of 4, so this record never reaches the sink and lines ends
   // with two entries.
   child->Log(Logger::LEVEL_INFO, "dropped");
   Log(child.get(), Logger::LEVEL_PANIC, "err %1", "x");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "at 4");
   EXPECT_EQ(lines[1], "err x");

   // With true as the last argument the change reaches the child as well; trace is 7.
   EXPECT_TRUE(LogManager::sInstance->SetLogLevel("KernixTestParent", "trace", true));
   EXPECT_EQ(child->GetLevel(), 7);
   EXPECT_FALSE(LogManager::sInstance->SetLogLevel("KernixTestParent", "loud", false));
   EXPECT_FALSE(LogManager::sInstance->SetLogLevel("NoSuchLogger", "error", false));
   // A level may also be given as a number. It applies to the child, and the parent stays at 7.
   EXPECT_TRUE(LogManager::sInstance->SetLogLevel("KernixTestChild", "2", false));
   EXPECT_EQ(child->GetLevel(), 2);
   EXPECT_EQ(parent->GetLevel(), 7);
   auto listed = LogManager::sInstance->GetLoggers("KernixTest");
   ASSERT_EQ(listed.size(), 2u);
   EXPECT_EQ(listed[0].first, "KernixTestChild");

   {
      // The scoped entry is gone after the closing brace, even though its value was replaced in
      // between. The replacement keeps the first spelling of the key, as the recorded context
      // shows.
      ScopedLogContext op("opID", "op-1");
      SetLogContext("groupID", "g");
      SetLogContext("OPID", "op-2"); // same key, other case
      EXPECT_EQ(GetLogContext("opid"), "op-2");
      parent->Log(Logger::LEVEL_INFO, "with context");
      SetLogContext("groupID", "");
   }
   EXPECT_TRUE(GetLogContextItems().empty());
   // The third record is the one logged inside the block; the two before it came from the child.
   ASSERT_EQ(ctx.size(), 3u);
   EXPECT_EQ(ctx[2], "opID=op-2;groupID=g;");
   // The sink refers to local vectors, so it has to be removed before they go out of scope.
   LogManager::sInstance->RemoveSink(id);
   LogManager::sInstance->SetStderrOutput(true);
}

TEST(KernixObject, WeakLockRacingTheLastReleaseNeverRevives)
{
   // Each round: one thread drops the last strong reference while another
   // locks the weak one; the lock either wins (and keeps the object alive)
   // or gets nothing, and the object dies exactly once.
   for (int round = 0; round < 2000; ++round) {
      int deaths = 0;
      Ref<Linkable> strong(new Linkable(&deaths));
      WeakRef<Linkable> weak(strong);
      std::atomic<bool> go{false};
      Ref<Linkable> locked;
      std::thread locker([&] {
         // Spins until both threads are ready, so that the lock and the release are likely to
         // overlap.
         while (!go.load()) {}
         locked = weak.Lock();
      });
      go = true;
      strong.Reset();
      // Nothing else orders the threads, so locked and deaths may be read only after this join.
      locker.join();
      // The lock won. Since strong has let go, locked is the sole owner, and its reset destroys
      // the object.
      if (locked) {
         EXPECT_EQ(deaths, 0);
         EXPECT_EQ(locked->GetRefCount(), 1);
         locked.Reset();
      }
      ASSERT_EQ(deaths, 1);
      EXPECT_FALSE(weak.Lock());
   }
}

TEST(KernixExceptionDeathTest, PanicAndAssertEndTheProcessWithTheirText)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe"); // the pool's threads exist already
   EXPECT_DEATH(Panic("NOT_REACHED %s:%d \n", "file.cpp", 12), "Panic: NOT_REACHED file.cpp:12");
   // The expected text is a regular expression matched against the dying process's stderr, hence
   // the escaped plus sign.
   EXPECT_DEATH(KERNIX_ASSERT(1 + 1 == 3), "Assert Failed: 1 \\+ 1 == 3");
   EXPECT_DEATH(PanicExit("Unrecoverable error encountered."), "Unrecoverable error encountered.");
}

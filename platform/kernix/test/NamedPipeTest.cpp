/*
 * Follows a Unix-domain stream from accept to close, with the test thread as blocking client and
 * callbacks as the server side. The server's read callback collects bytes, answers ping with pong
 * and rearms itself until a zero-length read marks the end. One mutex guards the state the
 * callbacks share, and the test thread waits for them on the condition variable.
 */
#include "platform/kernix/Stream.h"
#include "platform/kernix/SystemFactory.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace Kernix;
using namespace Kernix::System;

TEST(KernixNamedPipe, AcceptReadWriteEndOfStreamAndClose)
{
   const TavTest::TempDir tmp("kernix-pipe");
   std::string dir = tmp.Path();
   std::string path = dir + "/proxy-tav";
   Ref<ServerSocket> server = GetSystemFactory()->CreateNamedPipeServerSocket(path);

   std::mutex mu;
   std::condition_variable cv;
   Ref<Stream> accepted;
   std::string got;
   bool atEnd = false;
   char buf[64];
   // Captures itself by reference so that it can pass itself to the next read. It must therefore
   // outlive the last read, as must buf, which serves one outstanding read at a time.
   std::function<void(Stream*, Exception*, int)> onRead = [&](Stream* s, Exception* e, int n) {
      ASSERT_EQ(e, nullptr);
      std::lock_guard<std::mutex> g(mu);
      if (n == 0) {
         atEnd = true;
      } else {
         got.append(buf, n);
         // Tests the text gathered so far, because a stream may deliver ping in pieces such as
         // "pi" and "ng".
         if (got == "ping")
            s->AsyncWrite("pong", 4, [](Stream*, Exception* we) { EXPECT_EQ(we, nullptr); });
         s->AsyncRead(buf, sizeof buf, onRead);
      }
      cv.notify_all();
   };
   server->AsyncAccept([&](ServerSocket*, Exception* e, Stream* s) {
      ASSERT_EQ(e, nullptr);
      std::lock_guard<std::mutex> g(mu);
      accepted = s;
      s->AsyncRead(buf, sizeof buf, onRead);
      cv.notify_all();
   });

   Ref<Stream> client = ConnectNamedPipe(path);
   client->Write("ping", 4);
   char reply[4];
   int n = 0;
   // A read may return fewer bytes than asked for, so the reply is gathered until four have
   // arrived.
   while (n < 4) {
      int r = client->Read(reply + n, 4 - n);
      ASSERT_GT(r, 0);
      n += r;
   }
   EXPECT_EQ(std::string(reply, 4), "pong");
   Ref<BindingInfo> local, peer;
   client->GetBindingInfo(Stream::BINDING_NAMED_PIPE, local, peer);
   auto* pipeInfo = dynamic_cast<NamedPipeBindingInfo*>(local.get());
   ASSERT_NE(pipeInfo, nullptr);
   EXPECT_EQ(pipeInfo->GetPath(), path);
   client->Close();
   {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return atEnd; });
      EXPECT_EQ(got, "ping");
   }

   // A read outstanding when the stream closes completes as canceled.
   Ref<Stream> client2 = ConnectNamedPipe(path);
   std::shared_ptr<std::string> kind = std::make_shared<std::string>();
   bool done = false;
   char b2[8];
   // Nothing writes to this connection, so the read is left to end through the Close below.
   client2->AsyncRead(b2, sizeof b2, [&, kind](Stream*, Exception* e, int) {
      std::lock_guard<std::mutex> g(mu);
      *kind = e ? e->GetTypeName() : "none";
      done = true;
      cv.notify_all();
   });
   client2->Close();
   {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return done; });
   }
   EXPECT_EQ(*kind, "CanceledException");

   server->Close();
   EXPECT_THROW(server->Accept(), Exception);
   EXPECT_THROW(ConnectNamedPipe(path), SystemException);
   accepted->Close();
}

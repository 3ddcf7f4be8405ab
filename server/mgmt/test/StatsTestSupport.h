// What the statistics tests share: the application (for the reporters'
// registry and the log channels), a log capture and a started service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "server/mgmt/StatSvc.h"
#include "server/mgmt/StatSvcOptions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TavTestSupport.h"

namespace StatsTest {

inline void EnsureApp()
{
   if (!Kernix::Service::IsAppInitialized()) {
      Kernix::Service::InitApp(nullptr);
   }
}

using TavTest::LogCapture;

// A started service for the test's life (options as the test set them).
class ServiceScope {
public:
   explicit ServiceScope(bool enabled = true)
   {
      EnsureApp();
      TavServer::StatSvcOptions::statServiceEnabled = enabled;
      EXPECT_OK(TavServer::StatSvc::Create());
   }
   ~ServiceScope()
   {
      TavServer::StatSvc::DestroyForTest();
      TavServer::StatSvcOptions::statServiceEnabled = true;
   }
   ServiceScope(const ServiceScope&) = delete;
   ServiceScope& operator=(const ServiceScope&) = delete;

   std::vector<std::string> Take() const
   {
      std::vector<std::string> out;
      TavServer::StatSvc::Get()->TakeEvents(out);
      return out;
   }
};

} // namespace StatsTest

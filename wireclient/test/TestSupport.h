// Waiting for completions in tests, with a generous deadline so that a lost
// completion fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/TavError.h"
#include "tests/support/TavTestSupport.h"

class Done {
public:
   std::function<void(TavError)> Fn()
   {
      return [this](TavError e) {
         std::lock_guard<std::mutex> g(_m);
         _errors.push_back(e);
         _threads.push_back(std::this_thread::get_id());
         _cv.notify_all();
      };
   }
   // The first error, once `n` completions have come.
   TavError Wait(size_t n = 1)
   {
      std::unique_lock<std::mutex> g(_m);
      bool ok = _cv.wait_for(g, std::chrono::seconds(30), [&] { return _errors.size() >= n; });
      EXPECT_TRUE(ok) << "completion did not arrive";
      return _errors.empty() ? TavError::NONE : _errors.front();
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> g(_m);
      return _errors.size();
   }
   std::vector<TavError> All()
   {
      std::lock_guard<std::mutex> g(_m);
      return _errors;
   }
   std::thread::id Thread()
   {
      std::lock_guard<std::mutex> g(_m);
      return _threads.front();
   }

private:
   std::mutex _m;
   std::condition_variable _cv;
   std::vector<TavError> _errors;
   std::vector<std::thread::id> _threads;
};

// Whether any comment of the error contains `text`.
inline bool HasComment(const TavError& err, const std::string& text)
{
   return err.IsError() && err.Summarize().find(text) != std::string::npos;
}

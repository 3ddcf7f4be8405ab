/*
 * Keeps the open holders of a thread as a linked stack, with t_open as its top.
 */
#include "server/wire/HeldAnswer.h"

namespace TavServer {

namespace {

thread_local HeldAnswer* t_open = nullptr;

} // namespace

HeldAnswer::HeldAnswer(const void* owner)
   : _owner(owner),
     _outer(t_open)
{
   t_open = this;
}

HeldAnswer::~HeldAnswer()
{
   if (t_open == this) {
      t_open = _outer;
   }
}

std::unique_ptr<ResponseEntry> HeldAnswer::Take()
{
   if (t_open == this) {
      t_open = _outer;
   }
   return std::move(_answer);
}

void HeldAnswer::Hold(const void* owner, std::unique_ptr<ResponseEntry>& entry)
{
   HeldAnswer* open = t_open;
   if (open == nullptr || open->_owner != owner) {
      return;
   }
   // After the swap the caller's entry is the previously held answer, or null for the first one,
   // and the newest stays here.
   open->_answer.swap(entry);
}

} // namespace TavServer

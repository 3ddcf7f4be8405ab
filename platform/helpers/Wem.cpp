#include "platform/helpers/Wem.h"

#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

// The raw call changes only the calling thread's ids; glibc's seteuid would
// change every thread of the process.
Wem_Token Wem_BeginSuperUser(void)
{
   uid_t r, e, s;
   if (getresuid(&r, &e, &s) != 0)
      return -1;
   if (e == 0 || (r != 0 && s != 0))
      return -1;
   if (syscall(SYS_setresuid, -1, 0, -1) != 0)
      return -1;
   return static_cast<Wem_Token>(e);
}

void Wem_EndSuperUser(Wem_Token token)
{
   if (token < 0)
      return;
   syscall(SYS_setresuid, -1, static_cast<uid_t>(token), -1);
}

} // extern "C"

// Wem: the identity switch of the platform's general helper library. A
// super-user section runs the calling thread's file operations with the
// super-user's effective id where the process may take it (its real or saved
// id is 0); otherwise the section changes nothing and the operations run with
// the process's own rights.
//
// Sections nest; each Wem_BeginSuperUser is matched by one Wem_EndSuperUser
// with its token on the same thread. The effective id is per thread on Linux
// (setresuid via the raw system call), so other threads are not affected.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int Wem_Token;

Wem_Token Wem_BeginSuperUser(void);
void Wem_EndSuperUser(Wem_Token token);

#ifdef __cplusplus
}
#endif

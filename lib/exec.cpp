#include "vlib_internal.hpp"

// Absent arguments are NULL; the first NULL ends the list.
int VLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    return VLIBCExecl(path, VLIB_EXEC_DEFAULT, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}

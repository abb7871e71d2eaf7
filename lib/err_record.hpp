// The three variables of the error record, defined by err_set.
#pragma once

extern int g_vlib_err_code;
extern int g_vlib_err_line;
extern const char *g_vlib_err_file;

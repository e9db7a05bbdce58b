#pragma once
// The one place the interpreter's header is included from.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

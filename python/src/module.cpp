// The extension module `kavora`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int kavora_exec(PyObject* m) {
  if (PyModule_AddStringConstant(m, "__version__", "0.95.0") < 0) return -1;
  return 0;
}

PyModuleDef_Slot kavora_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kavora_exec)},
    {0, nullptr},
};

PyModuleDef kavora_module = {
    PyModuleDef_HEAD_INIT, "kavora", "Indicators, signals, strategies and backtests for systematic trading.",
    0, nullptr, kavora_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kavora(void) { return PyModuleDef_Init(&kavora_module); }

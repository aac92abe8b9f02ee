#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef quillorant_module = {PyModuleDef_HEAD_INIT, "_quillorant", nullptr, 0, nullptr,
                                               nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__quillorant(void) { return PyModule_Create(&quillorant_module); }

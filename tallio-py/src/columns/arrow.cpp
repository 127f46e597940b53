// Arrow columns in and out: the arrow_functions table of tallio._columns.
#include "columns.hpp"

namespace tallio::py::columns {

PyMethodDef arrow_functions[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns

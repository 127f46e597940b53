// GS1 knowledge beyond the allocation table: the gs1_functions table of tallio._columns.
#include "columns.hpp"

namespace tallio::py::columns {

PyMethodDef gs1_functions[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns

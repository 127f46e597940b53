// The CSV scanner: the csv_functions table of tallio._columns.
#include "columns.hpp"

namespace tallio::py::columns {

PyMethodDef csv_functions[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::columns

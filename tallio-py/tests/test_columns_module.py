# The second extension module loads beside _tallio without changing it.
import tallio
from tallio import _columns, _tallio


def test_columns_module_loads_beside_tallio():
    assert _columns.__name__ == "tallio._columns"
    assert tallio.__all__ == list(_tallio.__all__)

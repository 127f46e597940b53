# The second extension module loads beside _tallio without changing it.
import tallio
from tallio import _engine, _tallio


def test_engine_module_loads_beside_tallio():
    assert _engine.__name__ == "tallio._engine"
    assert tallio.__all__ == list(_tallio.__all__)

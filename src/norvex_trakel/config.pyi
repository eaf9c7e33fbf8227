from typing import Any

DEFAULTS: dict[str, dict[str, Any]]

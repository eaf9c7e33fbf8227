"""The main job behind `make demo`, on synthetic data it makes itself."""
import json
import sys

from norvex_trakel.config import DEFAULTS


def main() -> int:
    print(json.dumps(DEFAULTS, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())

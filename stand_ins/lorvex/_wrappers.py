"""The call wrappers that surround the analysis entry points and plot functions."""

import functools
import logging

log = logging.getLogger("lorvex")


def handle_exceptions(function):
    """Passes calls through; an exception is logged with its traceback and the call
    answers None instead of raising."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except Exception:
            log.exception("%s failed", function.__qualname__)
            return None

    return wrapper


def control_api_execution(*, enable_api):
    """A decorator that passes calls through while enable_api (as given now) is true;
    otherwise each call is logged as skipped and answers None without running."""
    enabled = bool(enable_api)

    def decorator(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            if enabled:
                return function(*args, **kwargs)
            log.warning("%s skipped: analysis service calls are disabled (enable_api=False)",
                        function.__qualname__)
            return None

        return wrapper

    return decorator

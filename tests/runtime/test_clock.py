"""The local time as datetime.datetime.now() gives it, made without its second probe."""

import datetime
import os
import time

import pytest


def test_local_now_is_datetime_now(runtime):
    for _ in range(1000):
        before = datetime.datetime.now()
        now = runtime.local_now()
        after = datetime.datetime.now()
        assert type(now) is datetime.datetime and now.tzinfo is None
        assert before <= now <= after
        if before.replace(microsecond=0) == after.replace(microsecond=0):
            assert now.replace(microsecond=0) == before.replace(microsecond=0) and now.fold == before.fold


@pytest.fixture
def time_zone():
    """Sets TZ for the test (and time.tzset()); restores the zone afterwards."""
    saved = os.environ.get("TZ")

    def set_zone(zone):
        os.environ["TZ"] = zone
        time.tzset()

    yield set_zone
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.mark.skipif(not hasattr(time, "tzset"), reason="time zones are set through tzset")
def test_local_now_follows_a_change_of_time_zone_at_once(runtime, time_zone):
    time_zone("UTC0")
    runtime.local_now()
    for zone, hours in (("XXX-5", 5), ("YYY+3", -3), ("UTC0", 0)):
        time_zone(zone)
        now, utc = runtime.local_now(), datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        assert abs((now - utc) - datetime.timedelta(hours=hours)) < datetime.timedelta(seconds=1)

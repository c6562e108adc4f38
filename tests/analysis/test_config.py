"""The analysis-service settings."""

import tervane.analysis.config as config


def test_three_settings_in_order_and_nothing_else():
    public = [(name, value) for name, value in vars(config).items() if not name.startswith("__")]
    assert public == [("API_URL", None), ("API_KEY", None), ("ENABLE_API", True)]
    assert config.__doc__ is None

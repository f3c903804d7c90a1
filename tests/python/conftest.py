"""Shared fixtures. Importing tarnlight installs its log forwarding, so every test sees the
library's lines on the tarnlight logger, whichever test module runs first."""

import logging

import pytest

import tarnlight  # noqa: F401


@pytest.fixture
def library_log(caplog):
    """A function returning the library's lines logged since the last call, as "LEVEL message"
    strings (levels of the logging module), with the tarnlight logger at INFO."""
    caplog.set_level(logging.INFO, logger="tarnlight")

    def lines():
        out = [f"{r.levelname} {r.getMessage()}" for r in caplog.records if r.name == "tarnlight"]
        caplog.clear()
        return out

    return lines

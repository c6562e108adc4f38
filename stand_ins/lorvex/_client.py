"""The two service clients: a converted record goes to the service as JSON over HTTP."""

import json
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Mapping

import numpy as np

# Seconds to wait for the service before the call fails.
TIMEOUT = 120.0
# How much of an error answer is quoted in the exception.
MESSAGE_LIMIT = 2000


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect would resend the request (and the access key) elsewhere; the
    # service answers at its own address or the call fails with the status.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def _to_json(value):
    """The record as JSON values: arrays as nested lists, complex numbers as [re, im]."""
    if isinstance(value, np.ndarray):
        if np.iscomplexobj(value):
            return np.stack([value.real, value.imag], axis=-1).tolist()
        if value.dtype == object:
            return [_to_json(item) for item in value.tolist()] if value.ndim else _to_json(value.item())
        return value.tolist()
    if isinstance(value, Mapping):
        return {key: _to_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_to_json(item) for item in value]
    if isinstance(value, np.generic):
        return _to_json(value.item())
    if isinstance(value, complex):
        return [value.real, value.imag]
    return value


class _Request:
    """A prepared analysis request: the encoded records and their task type."""

    def __init__(self, files, task_type):
        self.files = files
        self.task_type = task_type


class _ServiceClient:
    def __init__(self, *, url=None, api_key=None):
        self._url = url
        self._api_key = api_key

    def request(self, *, file_list, task_type):
        """Prepares the analysis of the records of file_list as task_type (a member of
        TaskName or NNTaskName); get_filtered_result sends it."""
        if self._url is None:
            raise ValueError(
                f"{type(self).__name__}: the analysis service address is not set; assign "
                "tervane.analysis.config.API_URL before importing tervane.analysis.inception"
            )
        scheme = urllib.parse.urlsplit(str(self._url)).scheme.lower()
        if scheme not in ("http", "https"):
            raise ValueError(f"{type(self).__name__}: the analysis service address must be an http or https "
                             f"URL, not {self._url!r}")
        return _Request([_to_json(record) for record in file_list], task_type.value)

    def get_filtered_result(self, response, threshold, *, task_type):
        """Sends the prepared request with the threshold; answers the service's result
        mapping (its "results" list holds one file result per record)."""
        body = json.dumps({"task_type": task_type, "threshold": threshold, "file_list": response.files})
        request = urllib.request.Request(
            str(self._url), data=body.encode("utf-8"), method="POST",
            headers={"Content-Type": "application/json", "Accept": "application/json"},
        )
        if self._api_key is not None:
            request.add_unredirected_header("Authorization", f"Bearer {self._api_key}")
        try:
            with _opener.open(request, timeout=TIMEOUT) as answer:
                text = answer.read()
        except urllib.error.HTTPError as error:
            message = error.read().decode("utf-8", "replace").strip()[:MESSAGE_LIMIT]
            raise ConnectionError(f"analysis service answered {error.code} {error.reason}: {message}") from None
        except urllib.error.URLError as error:
            raise ConnectionError(f"analysis service at {self._url} not reached: {error.reason}") from error
        except TimeoutError as error:
            raise ConnectionError(f"analysis service at {self._url} did not answer within {TIMEOUT} s") from error
        try:
            result = json.loads(text)
        except ValueError as error:
            raise ValueError(f"analysis service answered no JSON: {text[:MESSAGE_LIMIT]!r}") from error
        if not isinstance(result, dict):
            raise ValueError(f"analysis service answered {type(result).__name__}, not a JSON object")
        return result


class NervaloClient(_ServiceClient):
    """Client of the neural-network analysis service."""


class VelmoraClient(_ServiceClient):
    """Client of the classic analysis service."""

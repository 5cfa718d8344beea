#!/usr/bin/python3
# Signs one request with botocore, the reference implementation of AWS
# Signature Version 4, at a fixed time. Input and output are JSON.
import datetime
import json
import sys
import types

import botocore.auth as auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
fixed = datetime.datetime.strptime(spec["timestamp"], "%Y%m%dT%H%M%SZ")


class FixedDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed

    @classmethod
    def now(cls, tz=None):
        return fixed


# Older botocore reads datetime.datetime.utcnow(), newer get_current_datetime().
auth.datetime = types.SimpleNamespace(
    datetime=FixedDateTime, timedelta=datetime.timedelta, timezone=datetime.timezone
)
if hasattr(auth, "get_current_datetime"):
    auth.get_current_datetime = lambda *a, **k: fixed

creds = Credentials(spec["access_key"], spec["secret_key"], spec.get("token") or None)
request = AWSRequest(
    method=spec["method"],
    url=spec["url"],
    headers=dict(spec.get("headers", [])),
    data=spec.get("body", "").encode(),
)
if spec["mode"] == "presign":
    auth.SigV4QueryAuth(creds, spec["service"], spec["region"], expires=spec["expires"]).add_auth(
        request
    )
    print(json.dumps({"url": request.url}))
else:
    auth.SigV4Auth(creds, spec["service"], spec["region"]).add_auth(request)
    print(json.dumps({"headers": dict(request.headers.items())}))

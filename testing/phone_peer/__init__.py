"""A phone's side of remote method invocation over IP, written from RFC 7252 and RFC 7959."""

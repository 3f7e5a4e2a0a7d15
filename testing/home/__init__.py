"""A whole home on one machine: see home.nxp_home."""

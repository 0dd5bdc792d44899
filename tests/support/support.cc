// Anchors the support library when it has no fake with a source of its own yet.

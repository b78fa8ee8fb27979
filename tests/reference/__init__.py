"""Plain pandas (and plain Python) readings of the behaviours that the extension modules compute on
faster routes. Tests and benchmarks compare every route with these, so each behaviour is written
here once: the checks of the four batch kinds (`checks`), the drift counts (`counts`), the
range clustering of the service statistics (`ranges`), the reading and writing of the batch
column and drifted-transactions schema documents (`documents`) and the numpy equivalent of a
pandas column that the service path reads (`dtypes`). `routes.reference_routes()` sends every
check through its general route for as long as it is entered."""

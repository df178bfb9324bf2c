-- shape_functions.sql: the shape functions the generated statements name (envelope prefilter, bounds, Z and M
-- ranges, area, length, point count, entity type), over PostGIS geometry.
--
-- {{OWNER}}.tz_envelopesintersect(a geometry, b geometry) RETURNS boolean       (TZ_EnvelopesIntersect)
--   a && b. LANGUAGE sql IMMUTABLE with neither SET clause nor SECURITY DEFINER, so the planner inlines it and
--   a GiST index on a is used. Both operands must carry the same PostGIS srid (else PostGIS's mixed-SRID error).
-- {{OWNER}}.tz_xmin, tz_ymin, tz_xmax, tz_ymax(g geometry) RETURNS double precision      (TZ_Xmin …)
--   ST_XMin … ST_YMax; NULL for NULL or empty.
-- {{OWNER}}.tz_zmin, tz_zmax(g geometry) RETURNS double precision
--   ST_ZMin / ST_ZMax when g has Z (ST_Zmflag 2 or 3), else NULL.
-- {{OWNER}}.tz_mmin, tz_mmax(g geometry) RETURNS double precision
--   The smallest / largest M of g's points when g has M (ST_Zmflag 1 or 3), else NULL.
-- {{OWNER}}.tz_area(g geometry) RETURNS double precision
--   ST_Area.
-- {{OWNER}}.tz_length(g geometry) RETURNS double precision
--   ST_Length of the lines plus ST_Perimeter of the areas: a line's length, an area's perimeter, 0 for points.
-- {{OWNER}}.st_numpoints(g geometry) RETURNS integer
--   ST_NPoints, for every kind (PostGIS's own ST_NumPoints answers only for a LineString).
-- {{OWNER}}.tz_tzeentity(g geometry) RETURNS integer                                   (TZ_TzeEntity)
--   0 for NULL or empty; Point 1, LineString 4 when simple else 2, Polygon 8, plus 0x100 for the multi kinds; a
--   collection ORs its members' codes with 0x100; -1 for the kinds no shape has (curves, TINs).
-- Errors: none of their own. Called by: the statements of layer statistics, extents and queries; PUBLIC may call
-- them.

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_envelopesintersect(a geometry, b geometry) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS 'SELECT $1 && $2';

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_xmin(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_XMin(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_ymin(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_YMin(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_xmax(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_XMax(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_ymax(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_YMax(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_zmin(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
SELECT CASE WHEN ST_Zmflag(g) IN (2, 3) THEN ST_ZMin(g) END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_zmax(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
SELECT CASE WHEN ST_Zmflag(g) IN (2, 3) THEN ST_ZMax(g) END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_mmin(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
SELECT CASE WHEN ST_Zmflag(g) IN (1, 3) THEN (SELECT min(ST_M(p.geom)) FROM ST_DumpPoints(g) p) END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_mmax(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
SELECT CASE WHEN ST_Zmflag(g) IN (1, 3) THEN (SELECT max(ST_M(p.geom)) FROM ST_DumpPoints(g) p) END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_area(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_Area(g) $$;

-- ST_Length answers 0 for areas and ST_Perimeter 0 for lines, so the sum serves every kind and collections.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_length(g geometry) RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_Length(g) + ST_Perimeter(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.st_numpoints(g geometry) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT ST_NPoints(g) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_tzeentity(g geometry) RETURNS integer
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
  code integer := 0;
  member geometry;
BEGIN
  IF g IS NULL OR ST_IsEmpty(g) THEN
    RETURN 0;
  END IF;
  CASE ST_GeometryType(g)
    WHEN 'ST_Point' THEN RETURN 1;
    WHEN 'ST_MultiPoint' THEN RETURN 257;
    WHEN 'ST_LineString' THEN RETURN CASE WHEN ST_IsSimple(g) THEN 4 ELSE 2 END;
    WHEN 'ST_MultiLineString' THEN RETURN CASE WHEN ST_IsSimple(g) THEN 260 ELSE 258 END;
    WHEN 'ST_Polygon' THEN RETURN 8;
    WHEN 'ST_MultiPolygon' THEN RETURN 264;
    WHEN 'ST_GeometryCollection' THEN
      FOR member IN SELECT (ST_Dump(g)).geom LOOP
        code := code | {{OWNER}}.tz_tzeentity(member);
      END LOOP;
      RETURN code | 256;
    ELSE
      RETURN -1;  -- curves and other kinds no shape has
  END CASE;
END $$;

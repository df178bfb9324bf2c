-- shape_exchange.sql: the shape exchange value (libtze's compressed shape behind an 8-byte header) to and from
-- PostGIS geometry, and the PostGIS srid of one of our spatial references.
--
-- Value layout (all offsets from 0): bytes 0-7 header = varLONG point count, varLONG entity type (0 nil, 2 point,
-- 4 line, 8 simple line, 16 area; a collection ORs its members' types), zero-filled; bytes 8-15 varLONG n, the
-- payload length, zero-filled; payload from byte 16, n bytes: version 1, three zero bytes, uint32 LE option word
-- (0x10000 z, 0x80000 m, 0x200000 annotation block, 0x400000 second block), uint32 LE w, w bytes of ISO WKB
-- (little-endian, plane coordinates), then per extension block present a uint32 LE length and its bytes. The whole
-- value is n + 16 bytes. varLONG: first byte 0x80 more | 0x40 negative | low 6 bits of the magnitude, then 7-bit
-- groups, least significant first, at most 5 bytes.
--
-- {{OWNER}}.tz_varlong(v integer) RETURNS bytea
--   The varLONG bytes of v. Inlinable.
-- {{OWNER}}.tz_le32(v bigint) RETURNS bytea
--   v as four little-endian bytes (its low 32 bits). Inlinable.
-- {{OWNER}}.tz_exchange_entity(g geometry) RETURNS integer
--   The entity type of the header for g (above); lines are simple lines (8) when ST_IsSimple.
-- {{OWNER}}.tz_astze(g geometry) RETURNS bytea            (called as TZ_AsTze)
--   The exchange value of g: ST_NPoints, entity type, options from the Z/M of the WKB, ST_AsBinary(g, 'NDR').
-- {{OWNER}}.tz_postgis_srid(our_srid integer) RETURNS integer
--   The PostGIS srid stored geometries of our spatial reference our_srid carry: its EPSG code, else 0. Read from
--   {{OWNER}}.spatial_references once per statement: the answer is kept in the transaction-local setting
--   tze.postgis_srid_cache under the statement's start time, and every change of spatial_references forgets it
--   (trigger tz_postgis_srid_forget). Raises 22023 for a NULL or unknown srid.
-- {{OWNER}}.tz_geomfromtze(v bytea, anno text, srid integer) RETURNS geometry     (TZ_GeomFromTze)
--   The geometry of the exchange value v with the PostGIS srid of our srid; NULL for a NULL v. Every length and
--   count is checked against the value before it is used; a value that is truncated, longer than it declares,
--   of another version, or whose header disagrees with its WKB (point count, kind, Z/M) raises 22P03. Values
--   with extension blocks and a non-empty anno raise 0A000: a geometry has no place for annotation text.
-- {{OWNER}}.tz_pointfromtze, tz_linefromtze, tz_polyfromtze, tz_geometrycollectionfromtze, tz_mpointfromtze,
-- tz_mlinefromtze, tz_mpolyfromtze (same arguments)
--   tz_geomfromtze, then the kind is checked against the column type they feed (22023 when it differs). A nil
--   shape becomes the empty geometry of that type; a multi form takes its single kind as a one-member multi, the
--   collection form any kind as a collection.
-- Errors: as above. Called by: the statements of the query and edit streams (shape parameters and shape
-- columns) and libtze's tests; PUBLIC may call them.

-- Inlinable: one SELECT expression, neither SET clause nor STRICT (their CASE is not strict). The bytes are swapped
-- in an integer and sent as one: far cheaper per row than building the value byte by byte.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_le32(v bigint) RETURNS bytea
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT substring(int8send(((v & 255) << 24) | (((v >> 8) & 255) << 16) | (((v >> 16) & 255) << 8)
                          | ((v >> 24) & 255)) FROM 5) $$;

-- Inlinable as long as the caller's argument is cheap (a column or a variable): v is used many times. The one- and
-- two-byte forms (every entity type, most counts and lengths) are sent from one integer; the rest byte by byte.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_varlong(v integer) RETURNS bytea
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT CASE WHEN v >= 0 AND v < 64 THEN substring(int4send(v) FROM 4)
            WHEN v >= 64 AND v < 8192 THEN substring(int4send((((v & 63) | 128) << 8) | (v >> 6)) FROM 3)
            ELSE substring(
  set_byte(set_byte(set_byte(set_byte(set_byte('\x0000000000'::bytea,
    0, ((abs(v::bigint) & 63) | CASE WHEN v < 0 THEN 64 ELSE 0 END
        | CASE WHEN abs(v::bigint) >= 64 THEN 128 ELSE 0 END)::integer),
    1, (((abs(v::bigint) >> 6) & 127) | CASE WHEN abs(v::bigint) >= 8192 THEN 128 ELSE 0 END)::integer),
    2, (((abs(v::bigint) >> 13) & 127) | CASE WHEN abs(v::bigint) >= 1048576 THEN 128 ELSE 0 END)::integer),
    3, (((abs(v::bigint) >> 20) & 127) | CASE WHEN abs(v::bigint) >= 134217728 THEN 128 ELSE 0 END)::integer),
    4, ((abs(v::bigint) >> 27) & 127)::integer)
  FROM 1 FOR 1 + (abs(v::bigint) >= 64)::integer + (abs(v::bigint) >= 8192)::integer
             + (abs(v::bigint) >= 1048576)::integer + (abs(v::bigint) >= 134217728)::integer) END $$;

-- The kinds of g as entity-type bits (2 points, 4 lines, 16 areas), without the simple-line test. The single and
-- multi kinds are inlined; collections (and kinds no shape has, which raise 0A000) go to the loop.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_collection_kinds(g geometry) RETURNS integer
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
  kinds integer := 0;
  member geometry;
BEGIN
  IF ST_GeometryType(g) <> 'ST_GeometryCollection' THEN
    RAISE EXCEPTION USING ERRCODE = '0A000', MESSAGE = format('%s has no shape entity type', ST_GeometryType(g));
  END IF;
  FOR member IN SELECT d.geom FROM ST_Dump(g) d LOOP
    kinds := kinds | {{OWNER}}.tz_exchange_kinds(member);
  END LOOP;
  RETURN kinds;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_exchange_kinds(g geometry) RETURNS integer
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT CASE WHEN ST_IsEmpty(g) THEN 0 ELSE
  CASE ST_GeometryType(g) WHEN 'ST_Point' THEN 2 WHEN 'ST_MultiPoint' THEN 2
                          WHEN 'ST_LineString' THEN 4 WHEN 'ST_MultiLineString' THEN 4
                          WHEN 'ST_Polygon' THEN 16 WHEN 'ST_MultiPolygon' THEN 16
                          ELSE {{OWNER}}.tz_collection_kinds(g) END END $$;

-- A collection's lines are simple lines when all of them together are simple.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_exchange_entity(g geometry) RETURNS integer
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT CASE WHEN ST_IsEmpty(g) THEN 0 ELSE
  CASE ST_GeometryType(g)
    WHEN 'ST_LineString' THEN CASE WHEN ST_IsSimple(g) THEN 8 ELSE 4 END
    WHEN 'ST_MultiLineString' THEN CASE WHEN ST_IsSimple(g) THEN 8 ELSE 4 END
    WHEN 'ST_GeometryCollection' THEN
      CASE WHEN ({{OWNER}}.tz_collection_kinds(g) & 4) <> 0 AND ST_IsSimple(ST_CollectionExtract(g, 2))
           THEN ({{OWNER}}.tz_collection_kinds(g) # 4) | 8 ELSE {{OWNER}}.tz_collection_kinds(g) END
    ELSE {{OWNER}}.tz_exchange_kinds(g) END END $$;

-- Arguments go through variables so that the SQL helpers are inlined. The kind and Z/M come from the WKB's ISO type
-- code (kind + 1000 z, 2000 m) and emptiness from the point count, so a single or multi kind costs no further call;
-- collections and the kinds no shape has take tz_exchange_entity (which raises for the latter).
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_astze(g geometry) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
  wkb bytea := ST_AsBinary(g, 'NDR');
  w integer := length(wkb);
  code integer := get_byte(wkb, 1) | (get_byte(wkb, 2) << 8);
  npoints integer := ST_NPoints(g);
  entity integer := CASE WHEN npoints = 0 THEN 0
                         WHEN code % 1000 IN (1, 4) THEN 2
                         WHEN code % 1000 IN (3, 6) THEN 16
                         WHEN code % 1000 IN (2, 5) THEN CASE WHEN ST_IsSimple(g) THEN 8 ELSE 4 END
                         ELSE {{OWNER}}.tz_exchange_entity(g) END;
  n integer := 12 + w;
BEGIN
  RETURN substring({{OWNER}}.tz_varlong(npoints) || {{OWNER}}.tz_varlong(entity) || '\x0000000000000000'::bytea
                   FROM 1 FOR 8)
      || substring({{OWNER}}.tz_varlong(n) || '\x0000000000000000'::bytea FROM 1 FOR 8)
      || CASE code / 1000 WHEN 1 THEN '\x0100000000000100'::bytea WHEN 2 THEN '\x0100000000000800'::bytea
                          WHEN 3 THEN '\x0100000000000900'::bytea ELSE '\x0100000000000000'::bytea END
      || {{OWNER}}.tz_le32(w) || wkb;
END $$;

-- The one place that says which PostGIS srid a spatial reference stands for: the spatial_ref_sys row of its
-- EPSG authority (PostGIS numbers those rows by their code), so no value carries an srid PostGIS cannot
-- resolve; 0 without one; NULL for an unknown srid.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_postgis_srid_lookup(our_srid integer) RETURNS integer
LANGUAGE sql STABLE AS $$
SELECT coalesce((SELECT min(s.srid) FROM public.spatial_ref_sys s
                  WHERE upper(r.auth_name) = 'EPSG' AND upper(s.auth_name) = 'EPSG' AND s.auth_srid = r.auth_srid), 0)
  FROM {{OWNER}}.spatial_references r WHERE r.srid = our_srid $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_postgis_srid(our_srid integer) RETURNS integer
LANGUAGE plpgsql STABLE AS $$
DECLARE
  key text;
  cached text;
  answer integer;
BEGIN
  IF our_srid IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = '22023', MESSAGE = 'no spatial reference given for the shape';
  END IF;
  key := statement_timestamp()::text || '|' || our_srid || '=';
  cached := current_setting('tze.postgis_srid_cache', true);
  IF cached IS NOT NULL AND starts_with(cached, key) THEN
    RETURN substr(cached, length(key) + 1)::integer;
  END IF;
  answer := {{OWNER}}.tz_postgis_srid_lookup(our_srid);
  IF answer IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = '22023', MESSAGE = format('spatial reference %s does not exist', our_srid);
  END IF;
  PERFORM set_config('tze.postgis_srid_cache', key || answer, true);
  RETURN answer;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_postgis_srid_forget() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM set_config('tze.postgis_srid_cache', '', true);
  RETURN NULL;
END $$;

CREATE OR REPLACE TRIGGER tz_postgis_srid_forget
AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON {{OWNER}}.spatial_references
FOR EACH STATEMENT EXECUTE FUNCTION {{OWNER}}.tz_postgis_srid_forget();

-- Reads one varLONG of v at byte pos (from 0), never at or past byte lim.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_varlong_read(v bytea, pos integer, lim integer, what text,
                                                     OUT val integer, OUT next integer)
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
  b integer;
  mag bigint;
  shift integer := 6;
  used integer := 1;
  negative boolean;
BEGIN
  IF pos >= lim THEN
    RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape value is truncated in its %s', what);
  END IF;
  b := get_byte(v, pos);
  negative := (b & 64) <> 0;
  mag := b & 63;
  WHILE (b & 128) <> 0 LOOP
    pos := pos + 1;
    used := used + 1;
    IF used > 5 THEN
      RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape value has an over-long %s', what);
    END IF;
    IF pos >= lim THEN
      RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape value is truncated in its %s', what);
    END IF;
    b := get_byte(v, pos);
    mag := mag | ((b & 127)::bigint << shift);
    shift := shift + 7;
  END LOOP;
  IF negative THEN
    mag := -mag;
  END IF;
  IF mag < -2147483648 OR mag > 2147483647 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape value has an out-of-range %s', what);
  END IF;
  val := mag;
  next := pos + 1;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_le32_read(v bytea, pos integer) RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT get_byte(v, pos)::bigint | (get_byte(v, pos + 1)::bigint << 8) | (get_byte(v, pos + 2)::bigint << 16)
       | (get_byte(v, pos + 3)::bigint << 24) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_geomfromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE plpgsql STABLE AS $$
DECLARE
  total integer;
  npoints record;
  etype record;
  body record;
  options bigint;
  w bigint;
  wkb_type bigint;
  dims integer;
  pos bigint;
  block bigint;
  g geometry;
  kinds integer;
BEGIN
  IF v IS NULL THEN
    RETURN NULL;
  END IF;
  IF anno IS NOT NULL AND anno <> '' THEN
    RAISE EXCEPTION USING ERRCODE = '0A000', MESSAGE = 'a geometry value has no place for annotation text';
  END IF;
  total := length(v);
  IF total < 16 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape value of %s bytes is shorter than its 16-byte header', total);
  END IF;
  npoints := {{OWNER}}.tz_varlong_read(v, 0, 8, 'point count');
  etype := {{OWNER}}.tz_varlong_read(v, npoints.next, 8, 'entity type');
  body := {{OWNER}}.tz_varlong_read(v, 8, 16, 'payload length');
  IF npoints.val < 0 OR etype.val < 0 OR (etype.val & ~30) <> 0 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape value header is invalid (point count %s, entity type %s)', npoints.val, etype.val);
  END IF;
  IF body.val::bigint + 16 <> total THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape value declares %s payload bytes but holds %s', body.val, total - 16);
  END IF;
  IF body.val < 12 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape payload of %s bytes is truncated', body.val);
  END IF;
  IF get_byte(v, 16) <> 1 OR get_byte(v, 17) <> 0 OR get_byte(v, 18) <> 0 OR get_byte(v, 19) <> 0 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape payload version %s is not known', get_byte(v, 16));
  END IF;
  options := {{OWNER}}.tz_le32_read(v, 20);
  IF (options & ~(65536 | 524288 | 2097152 | 4194304)::bigint) <> 0 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = format('shape options 0x%s are not known', to_hex(options));
  END IF;
  w := {{OWNER}}.tz_le32_read(v, 24);
  IF w < 5 OR w > total - 28 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape WKB of %s bytes does not fit the %s payload bytes after its header', w, total - 28);
  END IF;
  -- Extension blocks, each length checked before the next is read; the value must end with the last one.
  pos := 28 + w;
  FOREACH block IN ARRAY ARRAY[2097152, 4194304]::bigint[] LOOP
    IF (options & block) <> 0 THEN
      IF pos + 4 > total THEN
        RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = 'shape value is truncated in an extension block';
      END IF;
      pos := pos + 4 + {{OWNER}}.tz_le32_read(v, pos::integer);
      IF pos > total THEN
        RAISE EXCEPTION USING ERRCODE = '22P03', MESSAGE = 'shape extension block runs past the value';
      END IF;
    END IF;
  END LOOP;
  IF pos <> total THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape value holds %s bytes after its last part', total - pos);
  END IF;
  IF (options & (2097152 | 4194304)) <> 0 THEN
    RAISE EXCEPTION USING ERRCODE = '0A000', MESSAGE = 'a geometry value has no place for shape extension blocks';
  END IF;
  -- ISO WKB, little-endian, whose dimensions are those the options announce.
  wkb_type := {{OWNER}}.tz_le32_read(v, 29);
  dims := CASE WHEN (options & 65536) <> 0 THEN 1000 ELSE 0 END + CASE WHEN (options & 524288) <> 0 THEN 2000 ELSE 0 END;
  IF get_byte(v, 28) <> 1 OR wkb_type / 1000 * 1000 <> dims OR wkb_type % 1000 NOT BETWEEN 1 AND 7 THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape WKB (byte order %s, type %s) is not the little-endian ISO form its options 0x%s announce',
                       get_byte(v, 28), wkb_type, to_hex(options));
  END IF;
  g := ST_GeomFromWKB(substring(v FROM 29 FOR w::integer));
  -- The WKB reader stops where the structure ends; bytes it did not read are a lie about w.
  IF length(ST_AsBinary(g, 'NDR')) <> w THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape WKB declares %s bytes but its structure takes %s', w, length(ST_AsBinary(g, 'NDR')));
  END IF;
  IF ST_NPoints(g) <> npoints.val THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape header declares %s points but its WKB holds %s', npoints.val, ST_NPoints(g));
  END IF;
  kinds := {{OWNER}}.tz_exchange_kinds(g);
  -- Line and simple line are one kind here: simplicity is the writer's claim, not a structural fact.
  IF kinds <> (etype.val & ~8) | ((etype.val & 8) >> 1) THEN
    RAISE EXCEPTION USING ERRCODE = '22P03',
      MESSAGE = format('shape header declares entity type %s but its WKB is %s', etype.val, ST_GeometryType(g));
  END IF;
  RETURN ST_SetSRID(g, {{OWNER}}.tz_postgis_srid(srid));
END $$;

-- The typed constructors: kind is the column's type without its ST_ prefix; multi forms and the collection form
-- take the single kinds as one-member values.
CREATE OR REPLACE FUNCTION {{OWNER}}.tz_typed_from_tze(v bytea, anno text, srid integer, kind text)
RETURNS geometry LANGUAGE plpgsql STABLE AS $$
DECLARE
  g geometry := {{OWNER}}.tz_geomfromtze(v, anno, srid);
  have text;
BEGIN
  IF g IS NULL THEN
    RETURN NULL;
  END IF;
  have := substr(ST_GeometryType(g), 4);
  IF ST_IsEmpty(g) AND have <> kind THEN
    RETURN ST_SetSRID(ST_GeomFromText(upper(kind) || CASE ST_Zmflag(g) WHEN 1 THEN ' M' WHEN 2 THEN ' Z'
                                                    WHEN 3 THEN ' ZM' ELSE '' END || ' EMPTY'), ST_SRID(g));
  END IF;
  IF have = kind THEN
    RETURN g;
  ELSIF kind = 'GeometryCollection' THEN
    RETURN ST_ForceCollection(g);
  ELSIF kind = 'Multi' || have THEN
    RETURN ST_Multi(g);
  END IF;
  RAISE EXCEPTION USING ERRCODE = '22023', MESSAGE = format('a %s shape cannot go where a %s is expected', have, kind);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_pointfromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'Point') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_linefromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'LineString') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_polyfromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'Polygon') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_geometrycollectionfromtze(v bytea, anno text, srid integer)
RETURNS geometry LANGUAGE sql STABLE AS $$
SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'GeometryCollection') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_mpointfromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'MultiPoint') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_mlinefromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'MultiLineString') $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_mpolyfromtze(v bytea, anno text, srid integer) RETURNS geometry
LANGUAGE sql STABLE AS $$ SELECT {{OWNER}}.tz_typed_from_tze(v, anno, srid, 'MultiPolygon') $$;

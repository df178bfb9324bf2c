// le_interfaces.h: the function tables of every interface that crosses a location library, in slot order, and
// their call forms {Interface}_{operation} (interface pointer first). Slots 0 and 1 are null, 2-4 are
// query_interface, add_ref and release; the interface's own operations follow from slot 5. Tables only grow at the
// end: never reorder or remove an entry.
//
// Every operation answers an int: 0, a negative code (the engine's -501..-570 or the client library's), -4 at the
// end of a result set. Pointers to records of the address locator (match keys, match preferences, index results)
// travel as void*.
#pragma once

#include <stdint.h>

#include "placecore/le_com.h"

extern "C" {

// The stream functions of ITzeRow take this type only by pointer, for which an incomplete type is
// enough; nothing in these tables looks inside a stream.
struct TZ_STREAM;

// All interface names are declared ahead of the first table because tables refer to interfaces
// defined further down: IACG's init takes an IStorage, and IStorage's open_file hands out an
// ISequentialFile. Without these lines the order of the tables would have to follow their
// dependencies.
typedef struct ILocate ILocate;
typedef struct IReverseLocate IReverseLocate;
typedef struct ILocatorFactory ILocatorFactory;
typedef struct ILocatorFactory2 ILocatorFactory2;
typedef struct IACG IACG;
typedef struct IReverseACG IReverseACG;
typedef struct IExprEval IExprEval;
typedef struct IQueryEngine IQueryEngine;
typedef struct IDynamicQE IDynamicQE;
typedef struct IReverseQE IReverseQE;
typedef struct IDeleteRecords IDeleteRecords;
typedef struct IVersionCtl IVersionCtl;
typedef struct IDBEnv IDBEnv;
typedef struct IStorageManager IStorageManager;
typedef struct IStorage IStorage;
typedef struct IStorageImpl IStorageImpl;
typedef struct ISequentialFile ISequentialFile;
typedef struct IRandomAccessFile IRandomAccessFile;
typedef struct IMemFile IMemFile;
typedef struct ILRUNodeClient ILRUNodeClient;
typedef struct IBooster IBooster;
typedef struct IBoosterCreate IBoosterCreate;
typedef struct IBoosterQE IBoosterQE;
typedef struct IRow IRow;
typedef struct ITzeRow ITzeRow;
typedef struct IStepProgressor IStepProgressor;
typedef struct ITrackCancel ITrackCancel;

// Callbacks of a batch locate (the caller's): the next input row (0, -4 at the end, or a failure) and one result of
// a row (result 0) or the end of its results (result -4).
typedef int (*LE_INPUT_CALLBACK)(void* batch, void** row);
// For an input row with two matches the calls carry result 0, 0 and then -4; a row without a match
// gives the single call with -4. The callback must therefore look at result before it reads any
// output, since the -4 call brings no new values.
typedef int (*LE_OUTPUT_CALLBACK)(void* batch, void* row, int result);

// ILocate: locator (implemented by the address locator; called by the engine's locate wrappers).
typedef struct ILocateVtbl {
  // Declared as data pointers rather than functions, so the compiler rejects a call through them.
  // They hold two words of room that keep query_interface at index 2, as in IUnknownVtbl.
  void* reserved0;
  void* reserved1;
  // The first five slots sit at the same indexes in every table of this header, so any interface
  // pointer can serve where only the IUnknown operations are needed. The shared query_interface
  // loop adds a reference on a hit, which the caller must release, and sets *out to null with -1
  // on a miss.
  int (*query_interface)(ILocate* self, const GUID* iid, void** out);
  int (*add_ref)(ILocate* self);
  int (*release)(ILocate* self);
  // The two arrays run in parallel: descriptions[i] gives the type code and size of what values[i]
  // points to, and count is the length of both. The call answers only a status; matches are pulled
  // afterwards with get_next_result.
  int (*locate)(ILocate* self, int count, const LE_INPUT_DESC* descriptions, void** values);
  // Fills one result per call until -4. outputs and indicators are parallel, and an indicator of 1
  // (LE_IND_NULL) means the matching output holds no value, 2 (LE_IND_VALUE) that it does. Test
  // for -4 before treating a non-zero answer as a failure, or the normal end gets recorded as an
  // error.
  int (*get_next_result)(ILocate* self, void** outputs, int16_t* indicators);
  // Turns the pull model of locate around: the locator asks input_callback for rows and pushes
  // results to output_callback, while the caller waits in this one call. batch is the caller's own
  // context, untyped here and handed to both callbacks as their first argument. The input and
  // output arrays are passed once, so they are shared by all rows and must stay valid until the
  // call returns.
  int (*batch_locate)(ILocate* self, LE_INSTANCE* instance, void* batch, int input_count,
                      const LE_INPUT_DESC* input_descriptions, void** inputs, LE_INPUT_CALLBACK input_callback,
                      int output_count, const LE_INPUT_DESC* output_definitions, void** outputs,
                      int16_t* output_indicators, LE_OUTPUT_CALLBACK output_callback);
  // Four parallel arrays come back through the out pointers, all of the length stored in *count.
  // The caller must keep that count, because the free call below needs it.
  int (*describe_input)(ILocate* self, int* count, char*** names, char*** aliases, int32_t** required, int32_t** sizes);
  // Takes the count again because names and aliases are arrays of separate texts; a smaller count
  // than describe_input gave would leave texts behind, a larger one would run past the arrays.
  int (*free_input_descriptions)(ILocate* self, int count, char** names, char** aliases, int32_t* required,
                                 int32_t* sizes);
  // Unlike the input description, the columns come back as one array of TZ_COLUMN_DEF records,
  // which is why the matching free operation takes no count.
  int (*describe_output)(ILocate* self, int* count, TZ_COLUMN_DEF** definitions);
  int (*free_output_descriptions)(ILocate* self, TZ_COLUMN_DEF* definitions);
  // coordref is passed as a handle, not as the address of one, so the callee can fill it but
  // cannot hand back a new one: the caller has to create it first. The other three are plain out
  // values.
  int (*describe_shape_parameters)(ILocate* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                   int32_t* is_measured);
  int (*set_property)(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
  // Same parameter list as set_property and reusable, so the compiler cannot catch a table whose
  // entries for them are exchanged; only the order of the initialiser decides which one runs.
  int (*init)(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
  int (*validate)(ILocate* self);
  // Receives the same instance and property list that init takes, so a caller can put the question
  // with exactly the set it would otherwise build a new locator from.
  int (*reusable)(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
} ILocateVtbl;
// An interface pointer is the address of this one word inside the object, not of the object
// itself. If ILocate is the first further interface of a class, its word lies at
// CO_INTERFACE_OFFSET(0), 16 bytes in with 8-byte pointers, and an implementation subtracts that
// from self to reach its own fields.
struct ILocate {
  const ILocateVtbl* vtbl;
};

// IReverseLocate: reverse locating.
typedef struct IReverseLocateVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IReverseLocate* self, const GUID* iid, void** out);
  int (*add_ref)(IReverseLocate* self);
  int (*release)(IReverseLocate* self);
  // Only starts the search, as locate does; the matches are then fetched one by one with
  // reverse_get_next_result. The state between the two calls is kept by the object, since neither
  // call passes a search handle.
  int (*reverse_locate)(IReverseLocate* self, LE_SHAPE* shape, int32_t intersection);
  // The next result's shape into the caller's shape and the address texts, one per input field and a null entry
  // (owned by the locator, valid until its next result); -4 after the last.
  int (*reverse_get_next_result)(IReverseLocate* self, LE_SHAPE* shape, char*** texts);
} IReverseLocateVtbl;
struct IReverseLocate {
  const IReverseLocateVtbl* vtbl;
};

// ILocatorFactory: locator factory.
typedef struct ILocatorFactoryVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ILocatorFactory* self, const GUID* iid, void** out);
  int (*add_ref)(ILocatorFactory* self);
  int (*release)(ILocatorFactory* self);
  // define, delete and refresh have identical signatures, so exchanging two of them in a table
  // compiles without a word and would, for example, delete a locator where one was to be defined.
  // Slot order (5, 6, 7) is the only thing that tells them apart.
  int (*define_locator)(ILocatorFactory* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                        const char* name);
  int (*delete_locator)(ILocatorFactory* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                        const char* name);
  int (*refresh_locator)(ILocatorFactory* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                         const char* name);
} ILocatorFactoryVtbl;
struct ILocatorFactory {
  const ILocatorFactoryVtbl* vtbl;
};

// ILocatorFactory2: locator factory, second interface.
typedef struct ILocatorFactory2Vtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ILocatorFactory2* self, const GUID* iid, void** out);
  int (*add_ref)(ILocatorFactory2* self);
  int (*release)(ILocatorFactory2* self);
  // Only the new name is passed as text, so the locator to rename has to be identified by the
  // property list.
  int (*rename_locator)(ILocatorFactory2* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                        const char* new_name);
  // Takes two property lists, each with its own count directly before it. Both pairs have the same
  // types, so passing them in the wrong order is not caught by the compiler.
  int (*copy_locator)(ILocatorFactory2* self, LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
                      LE_PROPERTY** properties2);
  // One slot serves both directions; the grant argument chooses between giving and taking the
  // permission for user.
  int (*grant_or_revoke_locator_permissions)(ILocatorFactory2* self, LE_INSTANCE* instance, int count,
                                             LE_PROPERTY** properties, int32_t grant, const char* user);
} ILocatorFactory2Vtbl;
struct ILocatorFactory2 {
  const ILocatorFactory2Vtbl* vtbl;
};

// IACG: address candidate generator.
typedef struct IACGVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IACG* self, const GUID* iid, void** out);
  int (*add_ref)(IACG* self);
  int (*release)(IACG* self);
  // zolk_lib is untyped, so its real type is an agreement between the caller and the implementing
  // class. The storage is handed in rather than opened here, which ties the generator to a storage
  // its caller has already obtained.
  int (*init)(IACG* self, LE_INSTANCE* instance, void* zolk_lib, IStorage* storage, int count,
              LE_PROPERTY** properties);
  int (*get_shape_parameters)(IACG* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                              int32_t* is_measured);
  // The length is 16-bit, so a single candidate can be described as at most 32767 long. It depends
  // on intersection, so a length asked for one kind of query must not be reused for the other.
  int (*return_candidate_len)(IACG* self, int32_t intersection, int16_t* length);
  // Both records are void*, so exchanging the match key and the match preferences compiles. The
  // result set belongs to the generator: the following calls name no query, which leaves room for
  // one open query per interface.
  int (*query)(IACG* self, int32_t intersection, void* match_key, void* match_preferences);
  // Hands out a pointer, and this table has no operation to free a candidate, so the caller must
  // not free it.
  int (*get_next_candidate)(IACG* self, char** candidate);
  // Takes a candidate that get_next_candidate produced and gives the shape and reference id for
  // it. Splitting the two steps lets a caller go through many candidates and pay for a shape only
  // where one is wanted. shape is the caller's, filled in place.
  int (*get_candidate_parameters)(IACG* self, const char* candidate, LE_SHAPE* shape, int32_t* reference_id,
                                  int32_t* at_end);
  // Ends the query begun with query. As no handle is passed, it can only mean the generator's
  // current result set.
  int (*close_query_result)(IACG* self);
  int (*reusable)(IACG* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
  // Has the same signature as reusable just above; the two differ by slot alone (13 against 12).
  int (*update_properties)(IACG* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
  // Paired with batch_finish, and neither carries an argument, so the batch state is kept in the
  // object. A caller that leaves a batch early because of a failure still has to reach
  // batch_finish to balance it.
  int (*batch_start)(IACG* self);
  int (*batch_finish)(IACG* self);
  int (*validate)(IACG* self);
} IACGVtbl;
struct IACG {
  const IACGVtbl* vtbl;
};

// IReverseACG: candidate generation by shape.
typedef struct IReverseACGVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IReverseACG* self, const GUID* iid, void** out);
  int (*add_ref)(IReverseACG* self);
  int (*release)(IReverseACG* self);
  // x, y and tolerance are all doubles in a row, so a wrong order is not detected. A point goes in
  // as plain coordinates here, while IReverseLocate takes a shape.
  int (*reverse_query)(IReverseACG* self, double x, double y, double tolerance, int32_t intersection,
                       void* match_preferences);
  // Delivers candidate, shape and reference id in one call, where IACG needs get_next_candidate
  // followed by get_candidate_parameters.
  int (*get_next_reverse_candidate)(IReverseACG* self, char** candidate, LE_SHAPE* shape, int32_t* reference_id);
  // A separate close from IACG's close_query_result: a class that offers both interfaces is told
  // which of its two kinds of query has ended.
  int (*close_reverse_query_result)(IReverseACG* self);
} IReverseACGVtbl;
struct IReverseACG {
  const IReverseACGVtbl* vtbl;
};

// IExprEval: expression evaluator.
typedef struct IExprEvalVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IExprEval* self, const GUID* iid, void** out);
  int (*add_ref)(IExprEval* self);
  int (*release)(IExprEval* self);
  // No instance is passed, unlike the init of most other interfaces here; the evaluator gets its
  // settings from the property list alone.
  int (*init)(IExprEval* self, int count, LE_PROPERTY** properties);
  // The value comes back as an untyped pointer, so definition is what tells the caller how to read
  // it. It is not const, which lets the evaluator write the resulting type there.
  int (*evaluate)(IExprEval* self, const char* expression, TZ_COLUMN_DEF* definition, void** value);
} IExprEvalVtbl;
struct IExprEval {
  const IExprEvalVtbl* vtbl;
};

// IQueryEngine: row source.
typedef struct IQueryEngineVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IQueryEngine* self, const GUID* iid, void** out);
  int (*add_ref)(IQueryEngine* self);
  int (*release)(IQueryEngine* self);
  // Three counted arrays follow one another: tables, columns and properties, each with its count
  // just before it. Tables and columns are both char**, so exchanging these two pairs compiles.
  int (*init)(IQueryEngine* self, LE_INSTANCE* instance, int table_count, char** tables, int column_count,
              char** columns, int count, LE_PROPERTY** properties);
  int (*update_properties)(IQueryEngine* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
  // Takes only the where text; which tables and columns are read was settled by init. The
  // statement is remembered in the engine, because execute takes no argument naming it.
  int (*select)(IQueryEngine* self, const char* where);
  int (*insert)(IQueryEngine* self);
  int (*update)(IQueryEngine* self, const char* where);
  // The work to run is the one the engine object already holds. With no statement handle in the
  // signature, one engine cannot keep two statements apart; a caller that needs two at once needs
  // two engines.
  int (*execute)(IQueryEngine* self);
  // The count is int16_t here, not int as in ILocate's describe_output, so the caller's variable
  // must have exactly that width.
  int (*describe)(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions);
  int (*free_descriptions)(IQueryEngine* self, TZ_COLUMN_DEF* definitions);
  int (*get_shape_parameters)(IQueryEngine* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                              int32_t* is_measured);
  // Moves the engine to its next row and answers -4 after the last. The row itself is not
  // returned: get_value and get_string_value read from the current one, so their order after fetch
  // matters.
  int (*fetch)(IQueryEngine* self);
  // Gives a pointer to the value, not a copy into a caller's buffer, and no type. The caller reads
  // it according to the definition describe gave for the same column.
  int (*get_value)(IQueryEngine* self, int16_t column, void** value);
  // size is a full int here, whereas IRow's operation of the same name takes int16_t; a buffer
  // size valid for this one may not fit the other.
  int (*get_string_value)(IQueryEngine* self, int16_t column, char* buffer, int size);
  // The value is untyped and carries no size, so it must point to data of the column's own type;
  // nothing in the call could reveal a mismatch.
  int (*set_value)(IQueryEngine* self, int16_t column, void* value);
  int (*close)(IQueryEngine* self);
  int (*batch_start)(IQueryEngine* self);
  int (*batch_finish)(IQueryEngine* self);
} IQueryEngineVtbl;
struct IQueryEngine {
  const IQueryEngineVtbl* vtbl;
};

// IDynamicQE: prepared where clauses.
typedef struct IDynamicQEVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IDynamicQE* self, const GUID* iid, void** out);
  int (*add_ref)(IDynamicQE* self);
  int (*release)(IDynamicQE* self);
  // Stores a where clause under an id, with one description and one value pointer per parameter,
  // matched by position. count is the length of both arrays.
  int (*register_clause)(IDynamicQE* self, const char* clause_id, const char* where, int count,
                         const LE_INPUT_DESC* descriptions, void** values);
  // Passes nothing but the id, so the clause text, parameter types and values all come from the
  // earlier register_clause with the same id. Registration therefore has to come first.
  int (*select_by_clause_id)(IDynamicQE* self, const char* clause_id);
} IDynamicQEVtbl;
struct IDynamicQE {
  const IDynamicQEVtbl* vtbl;
};

// IReverseQE: spatially constrained select.
typedef struct IReverseQEVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IReverseQE* self, const GUID* iid, void** out);
  int (*add_ref)(IReverseQE* self);
  int (*release)(IReverseQE* self);
  // Does what IQueryEngine's select does with a shape added as a second condition; method says how
  // the shape is to be applied. Rows are not returned here, and this interface has no fetch, so
  // they are read through the IQueryEngine interface of the same object.
  int (*select_with_spatial_constraint)(IReverseQE* self, LE_SHAPE* shape, int32_t method, const char* where);
} IReverseQEVtbl;
struct IReverseQE {
  const IReverseQEVtbl* vtbl;
};

// IDeleteRecords: deleting rows.
typedef struct IDeleteRecordsVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IDeleteRecords* self, const GUID* iid, void** out);
  int (*add_ref)(IDeleteRecords* self);
  int (*release)(IDeleteRecords* self);
  // Deletion sits in an interface of its own, so a row source that cannot delete leaves it out of
  // its member map, and the caller learns this from the -1 of query_interface instead of from a
  // failing delete.
  int (*delete_records)(IDeleteRecords* self, const char* where);
} IDeleteRecordsVtbl;
struct IDeleteRecords {
  const IDeleteRecordsVtbl* vtbl;
};

// IVersionCtl: choosing the database state.
typedef struct IVersionCtlVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IVersionCtl* self, const GUID* iid, void** out);
  int (*add_ref)(IVersionCtl* self);
  int (*release)(IVersionCtl* self);
  int (*set_state_by_version_name)(IVersionCtl* self, const char* version);
  // The id is 64-bit; keeping it in an int on the way here would cut larger values.
  int (*set_state_by_id)(IVersionCtl* self, int64_t state_id);
} IVersionCtlVtbl;
struct IVersionCtl {
  const IVersionCtlVtbl* vtbl;
};

// IDBEnv: database environment.
typedef struct IDBEnvVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IDBEnv* self, const GUID* iid, void** out);
  int (*add_ref)(IDBEnv* self);
  int (*release)(IDBEnv* self);
  // The workspace is passed beside the properties, not as one of them, so a caller has to supply
  // it separately even when its property list is complete.
  int (*init)(IDBEnv* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* workspace);
  // Takes a new look at the instance without a property list, so the environment's other settings
  // from init are not passed again.
  int (*update_connection)(IDBEnv* self, LE_INSTANCE* instance);
  // The definitions returned go back through free_descriptions of this same interface. Several
  // interfaces have an operation of that name, and each frees what its own describe call made.
  int (*table_describe)(IDBEnv* self, const char* table, int16_t* count, TZ_COLUMN_DEF** definitions);
  int (*free_descriptions)(IDBEnv* self, TZ_COLUMN_DEF* definitions);
  int (*table_create)(IDBEnv* self, const char* table, int16_t count, const TZ_COLUMN_DEF* definitions);
  int (*table_delete)(IDBEnv* self, const char* table);
  // Takes one column name. An index over several columns needs table_create_composite_index in
  // slot 19, which was given its own slot so that this signature could stay as it is.
  int (*table_create_index)(IDBEnv* self, const char* table, const char* column, const char* index,
                            const char* parameters);
  int (*table_delete_index)(IDBEnv* self, const char* table, const char* index);
  // The four output texts are plain char* without sizes, so the callee cannot check for room: each
  // buffer must already be large enough for the longest part a name can have. is_column tells the
  // callee how to read the last part of the name.
  int (*table_parse_qualified_name)(IDBEnv* self, const char* name, char* database, char* owner, char* table,
                                    char* column, int32_t is_column);
  // The reverse of table_parse_qualified_name. The result buffer has no size argument either, so
  // it must have room for all the parts together with their separators.
  int (*table_make_qualified_name)(IDBEnv* self, const char* database, const char* owner, const char* table,
                                   const char* column, char* name);
  // The environment makes its own kind of row source, so code that holds only an IDBEnv can read
  // and write tables without knowing which query engine class lies behind it.
  int (*return_query_engine)(IDBEnv* self, int count, LE_PROPERTY** properties, IQueryEngine** engine);
  // No transaction handle exists: start, commit and rollback refer to the environment's current
  // one. Each start needs exactly one commit or rollback on every path, including the failing
  // ones.
  int (*start_transaction)(IDBEnv* self);
  int (*commit_transaction)(IDBEnv* self);
  int (*rollback_transaction)(IDBEnv* self);
  // The column count is int16_t and must match the length of columns; the index name and
  // parameters follow it, in the same order as for the single-column form.
  int (*table_create_composite_index)(IDBEnv* self, const char* table, int16_t count, char** columns, const char* index,
                                      const char* parameters);
  int (*grant_table_permission)(IDBEnv* self, const char* table, int32_t grant, int32_t permission, const char* user);
  int (*table_reset_content)(IDBEnv* self, const char* table);
  // Added with the table storage that replaces a locator's storage table by a complete new one.
  int (*table_rename)(IDBEnv* self, const char* table, const char* new_name);
} IDBEnvVtbl;
struct IDBEnv {
  const IDBEnvVtbl* vtbl;
};

// IStorageManager: named storages.
typedef struct IStorageManagerVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IStorageManager* self, const GUID* iid, void** out);
  int (*add_ref)(IStorageManager* self);
  int (*release)(IStorageManager* self);
  // mode is an int32_t here, while IStorage's open_storage takes a mode text; the two cannot be
  // passed on to each other.
  int (*open_storage)(IStorageManager* self, const char* name, int32_t mode, IStorage** storage);
  int (*delete_storage)(IStorageManager* self, const char* name);
  int (*rename_storage)(IStorageManager* self, const char* name, const char* new_name);
  // Same argument order as IDBEnv's grant_table_permission. grant and permission are both int32_t,
  // so exchanging them is not caught by the compiler.
  int (*grant_permission)(IStorageManager* self, const char* name, int32_t grant, int32_t permission, const char* user);
} IStorageManagerVtbl;
struct IStorageManager {
  const IStorageManagerVtbl* vtbl;
};

// IStorage: compound-file storage.
typedef struct IStorageVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IStorage* self, const GUID* iid, void** out);
  int (*add_ref)(IStorage* self);
  int (*release)(IStorage* self);
  // Hands out an ISequentialFile, which has no seek. A caller that has to move within the file
  // asks the returned object for IRandomAccessFile.
  int (*open_file)(IStorage* self, const char* name, const char* mode, ISequentialFile** file);
  int (*open_storage)(IStorage* self, const char* name, const char* mode, IStorage** storage);
  // Starts a walk over the entries; get_next goes on from there. Neither takes a position, so the
  // walk's state is kept on the storage's side, and starting a second walk through the same
  // interface before the first has ended disturbs it. name_size is the room in name.
  int (*get_first)(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size);
  int (*get_next)(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size);
  // file_id is a pointer, unlike the by-value ids of most IStorageImpl operations, so the callee
  // can also write an id back. The caller must pass a variable it does not mind being changed.
  int (*open_file_by_id)(IStorage* self, int32_t* file_id, const char* mode, ISequentialFile** file);
  int (*close)(IStorage* self);
} IStorageVtbl;
struct IStorage {
  const IStorageVtbl* vtbl;
};

// IStorageImpl: segment side of a storage.
typedef struct IStorageImplVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IStorageImpl* self, const GUID* iid, void** out);
  int (*add_ref)(IStorageImpl* self);
  int (*release)(IStorageImpl* self);
  // Ties a storage to its surroundings: the database environment, the storage above it and the
  // file it is kept in. name and mode follow as two texts of the same type, so their order is not
  // checked.
  int (*init)(IStorageImpl* self, IDBEnv* environment, IStorageImpl* parent, ISequentialFile* parent_file,
              const char* name, const char* mode);
  int (*open_storage_by_id)(IStorageImpl* self, int32_t* file_id, const char* mode, IStorage** storage);
  // Returns type and name for an id, which lets a caller decide between opening it as a file and
  // opening it as a storage.
  int (*describe_file_type_by_id)(IStorageImpl* self, int32_t file_id, int32_t* type, char* name, int name_size);
  int (*close_by_id)(IStorageImpl* self, int32_t file_id);
  // File sizes are 64-bit while segment sizes below are 32-bit: a file may be larger than any
  // single segment, so it is moved in pieces.
  int (*get_file_size)(IStorageImpl* self, int32_t file_id, FSIZE* size);
  // The size is reported separately from the data, since write_segment says only how much one
  // piece holds.
  int (*update_file_size)(IStorageImpl* self, int32_t file_id, FSIZE size);
  int (*get_max_segment_size)(IStorageImpl* self, int32_t file_id, int32_t* size);
  // size is a pointer so that the callee can report how much it delivered; the last piece of a
  // file is usually shorter than the rest. For example, 2500 bytes in segments of at most 1000
  // come as 1000, 1000 and 500.
  int (*read_segment)(IStorageImpl* self, int32_t file_id, int32_t* size, void* buffer);
  // No size is passed, so buffer must hold the whole file; ask get_file_size for the same id first
  // and allocate that much.
  int (*read_all)(IStorageImpl* self, int32_t file_id, void* buffer);
  int (*write_segment)(IStorageImpl* self, int32_t file_id, const void* buffer, int32_t size);
  // Takes no file id: a storage has one header, which belongs to the storage itself and not to one
  // of its files.
  int (*update_header)(IStorageImpl* self, const void* header, int32_t size);
  int (*get_header)(IStorageImpl* self, ISequentialFile** header);
} IStorageImplVtbl;
struct IStorageImpl {
  const IStorageImplVtbl* vtbl;
};

// ISequentialFile: file object.
typedef struct ISequentialFileVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ISequentialFile* self, const GUID* iid, void** out);
  int (*add_ref)(ISequentialFile* self);
  int (*release)(ISequentialFile* self);
  int (*init)(ISequentialFile* self, const char* name, const char* mode);
  // size is the length of one item and count the number of items, as in the C library's fread, but
  // the answer is a status and not the number of items read. The product can exceed 32 bits, as
  // 65536 items of 65536 bytes do, so an implementation has to multiply in FSIZE.
  int (*read)(ISequentialFile* self, void* buffer, int32_t size, int32_t count);
  int (*write)(ISequentialFile* self, const void* buffer, int32_t size, int32_t count);
  // The byte comes through the pointer and the return value stays a status, so the byte value 255
  // cannot be confused with an end or a failure, as it can with functions that return the
  // character.
  int (*read_byte)(ISequentialFile* self, unsigned char* byte);
  int (*get_size)(ISequentialFile* self, FSIZE* size);
  int (*flush)(ISequentialFile* self);
  int (*get_buf_size)(ISequentialFile* self, int32_t* size);
  // Reading the position is part of this interface, but setting it is not: that takes
  // IRandomAccessFile on the same object.
  int (*get_pos)(ISequentialFile* self, FSIZE* position);
  int (*close)(ISequentialFile* self);
} ISequentialFileVtbl;
struct ISequentialFile {
  const ISequentialFileVtbl* vtbl;
};

// IRandomAccessFile: seeking.
typedef struct IRandomAccessFileVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IRandomAccessFile* self, const GUID* iid, void** out);
  int (*add_ref)(IRandomAccessFile* self);
  int (*release)(IRandomAccessFile* self);
  // origin travels beside a 64-bit position, the same pair LE_file_seek takes. The position is
  // signed, which allows moving backwards from an origin other than the start.
  int (*seek)(IRandomAccessFile* self, FSIZE position, int32_t origin);
} IRandomAccessFileVtbl;
struct IRandomAccessFile {
  const IRandomAccessFileVtbl* vtbl;
};

// IMemFile: memory file.
typedef struct IMemFileVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IMemFile* self, const GUID* iid, void** out);
  int (*add_ref)(IMemFile* self);
  int (*release)(IMemFile* self);
  // Gives direct access to the bytes instead of copying them through read. The table has no
  // operation to give the pointer back, so the memory stays the file's and must not be freed by
  // the caller.
  int (*get_memory_ptr)(IMemFile* self, void** memory, FSIZE* size);
  // Lets a writer that knows the final size ask for the room once, ahead of many small writes.
  int (*reserve_memory)(IMemFile* self, FSIZE size);
} IMemFileVtbl;
struct IMemFile {
  const IMemFileVtbl* vtbl;
};

// ILRUNodeClient: memory an LRU can reclaim.
typedef struct ILRUNodeClientVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ILRUNodeClient* self, const GUID* iid, void** out);
  int (*add_ref)(ILRUNodeClient* self);
  int (*release)(ILRUNodeClient* self);
  // lru_info is opaque to the client: it comes from whoever manages the memory, and its type is an
  // agreement between that manager and the implementing class.
  int (*set_lru_info)(ILRUNodeClient* self, void* lru_info);
  // The amount wanted and the amount given up are separate because a client may not be able to
  // meet the request exactly. The manager must count with *freed, not with requested. Both are
  // 32-bit, so a single call cannot ask for 2 GB or more.
  int (*free_memory)(ILRUNodeClient* self, int32_t requested, int32_t* freed);
} ILRUNodeClientVtbl;
struct ILRUNodeClient {
  const ILRUNodeClientVtbl* vtbl;
};

// IBooster: reference-data index, read side.
typedef struct IBoosterVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IBooster* self, const GUID* iid, void** out);
  int (*add_ref)(IBooster* self);
  int (*release)(IBooster* self);
  // The storage comes from the caller and name picks the index within it, so one storage can hold
  // several indexes.
  int (*load)(IBooster* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IStorage* storage,
              const char* name);
  int (*describe)(IBooster* self, int16_t* count, TZ_COLUMN_DEF** definitions);
  int (*free_descriptions)(IBooster* self, TZ_COLUMN_DEF* definitions);
  int (*get_shape_parameters)(IBooster* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                              int32_t* is_measured);
  // Returns a result handle instead of keeping the result in the index. One loaded index can so
  // serve several open results, where an IQueryEngine has only its current one. parsed_where is an
  // already parsed form, not the text that IQueryEngine's select takes.
  int (*execute)(IBooster* self, void* parsed_where, void** result);
  // Moves the given result to its next row; the column reads that follow must name the same
  // result.
  int (*fetch)(IBooster* self, void* result);
  int (*get_string_value)(IBooster* self, void* result, int16_t column, char* buffer, int size);
  int (*get_value)(IBooster* self, void* result, int16_t column, void** value);
  // Ends the life of a handle from execute. It must be called once per result, also when the rows
  // were not read to the end, and the handle must not be used afterwards.
  int (*free_result)(IBooster* self, void* result);
  // Looks up a list of column names once and returns an opaque handle, which goes back through
  // free_mappings.
  int (*get_mappings)(IBooster* self, int count, char** columns, void** mappings);
  int (*free_mappings)(IBooster* self, void* mappings);
  // The answer is in *usable and the return value tells only whether the question could be
  // answered. Testing the return value alone would take a 0 for a yes or a no that it does not
  // contain.
  int (*is_usable)(IBooster* self, const char* text, int32_t* usable);
  int (*get_name)(IBooster* self, char* buffer, int size);
} IBoosterVtbl;
struct IBooster {
  const IBoosterVtbl* vtbl;
};

// IBoosterCreate: reference-data index, build side.
typedef struct IBoosterCreateVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IBoosterCreate* self, const GUID* iid, void** out);
  int (*add_ref)(IBoosterCreate* self);
  int (*release)(IBoosterCreate* self);
  // Two counted arrays of texts, the sort columns and the tables, have the same types, and so do
  // the single texts around them. The compiler accepts any exchange among them, so compare a call
  // with this order argument by argument.
  int (*init)(IBoosterCreate* self, LE_INSTANCE* instance, const char* name, const char* signature, int sort_count,
              char** sort_columns, int table_count, char** tables, const char* tail, const char* join_clause,
              const char* split);
  // Reads rows from source and writes the index into storage, so the source must already be set up
  // to deliver the wanted columns. init has to come first, because the index name and the sort
  // columns are passed only there.
  int (*create_index)(IBoosterCreate* self, IStorage* storage, IQueryEngine* source, IDBEnv* environment, int count,
                      LE_PROPERTY** properties);
} IBoosterCreateVtbl;
struct IBoosterCreate {
  const IBoosterCreateVtbl* vtbl;
};

// IBoosterQE: binding an index to its query engine.
typedef struct IBoosterQEVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IBoosterQE* self, const GUID* iid, void** out);
  int (*add_ref)(IBoosterQE* self);
  int (*release)(IBoosterQE* self);
  // Connects the two sides: after this a query engine can answer from the given index through the
  // IBooster operations.
  int (*set_booster)(IBoosterQE* self, IBooster* booster);
} IBoosterQEVtbl;
struct IBoosterQE {
  const IBoosterQEVtbl* vtbl;
};

// IRow: typed row.
typedef struct IRowVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IRow* self, const GUID* iid, void** out);
  int (*add_ref)(IRow* self);
  int (*release)(IRow* self);
  // Takes no row argument: an IRow stands for one row, whose contents change underneath when its
  // owner moves on.
  int (*get_value)(IRow* self, int16_t column, void** value);
  int (*set_value)(IRow* self, int16_t column, void* value);
  int (*get_fields)(IRow* self, int16_t* count, TZ_COLUMN_DEF** definitions);
  // size is int16_t. An int of 40000 passed here is converted without an error and arrives as
  // -25536, so the caller must keep buffer sizes at 32767 or below.
  int (*get_string_value)(IRow* self, int16_t column, char* buffer, int16_t size);
} IRowVtbl;
struct IRow {
  const IRowVtbl* vtbl;
};

// ITzeRow: row bound to client-library streams.
typedef struct ITzeRowVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ITzeRow* self, const GUID* iid, void** out);
  int (*add_ref)(ITzeRow* self);
  int (*release)(ITzeRow* self);
  // Builds the row from several column lists at once: counts[i] is the length of definitions[i].
  // With set_count 2 and counts 3 and 2, five definitions are passed in two arrays. The double
  // const means that neither the list nor the definitions are changed.
  int (*init)(ITzeRow* self, LE_INSTANCE* instance, int16_t set_count, const int16_t* counts,
              const TZ_COLUMN_DEF* const* definitions);
  // For rows whose columns are known only by type code and size. LE_INPUT_DESC has no name field,
  // so such a row gets no column names from it.
  int (*init_on_desc)(ITzeRow* self, LE_INSTANCE* instance, int16_t count, const LE_INPUT_DESC* descriptions);
  int (*copy_from_irow)(ITzeRow* self, IRow* source, int16_t first);
  // The caller states the number of columns, since this form does not compare the two rows. It
  // must know that the types match and that first + count stays within the row.
  int (*copy_from_irow_no_check)(ITzeRow* self, IRow* source, int16_t first, int16_t count);
  // Here the columns are not passed at all; they are taken from the stream, which must therefore
  // be in a state where it can describe them.
  int (*init_on_stream)(ITzeRow* self, LE_INSTANCE* instance, TZ_STREAM* stream);
  // Binding makes the stream work on the row's own memory, so the row has to outlive the use of
  // the stream. Input and output are bound by separate operations because the data flows in
  // opposite directions.
  int (*bind_to_stream_as_input)(ITzeRow* self, TZ_STREAM* stream);
  int (*bind_to_stream_as_output)(ITzeRow* self, TZ_STREAM* stream);
  int (*get_value_direct)(ITzeRow* self, int16_t column, void** value);
  // One call gives the whole indicator array, not a single entry; each element uses the codes of
  // LE_IND_NULL and LE_IND_VALUE.
  int (*get_indicators_direct)(ITzeRow* self, int16_t** indicators);
  // definition describes the value being passed in, which may differ in type from the column; the
  // plain set_value of IRow has no such argument and relies on both being the same.
  int (*set_value_convert)(ITzeRow* self, int16_t column, void* value, const TZ_COLUMN_DEF* definition);
  // Blob values hold memory outside the row's own cells, so who owns that memory has to be stated
  // when they are reset; ownership carries this decision.
  int (*reset_blobs)(ITzeRow* self, int32_t ownership);
} ITzeRowVtbl;
struct ITzeRow {
  const ITzeRowVtbl* vtbl;
};

// IStepProgressor: a caller's stepping progress display (the host's; slots without a use here are reserved).
typedef struct IStepProgressorVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IStepProgressor* self, const GUID* iid, void** out);
  int (*add_ref)(IStepProgressor* self);
  int (*release)(IStepProgressor* self);
  // Unused slots still take up their word. Dropping this one would move put_position from index 16
  // to 15, and calls would reach the wrong function of a host's table.
  int (*reserved5)(IStepProgressor* self);  // not called by the system
  int (*reserved6)(IStepProgressor* self);  // not called by the system
  int (*operation7)(IStepProgressor* self);
  int (*reserved8)(IStepProgressor* self);  // not called by the system
  int (*operation9)(IStepProgressor* self);
  // The display counts in 32 bits. LE_PROGRESSBAR keeps its own 64-bit range and a scale, so large
  // amounts of work are converted before they reach this interface.
  int (*put_min_range)(IStepProgressor* self, int32_t value);
  int (*get_min_range)(IStepProgressor* self, int32_t* value);
  int (*put_max_range)(IStepProgressor* self, int32_t value);
  int (*get_max_range)(IStepProgressor* self, int32_t* value);
  int (*put_step_value)(IStepProgressor* self, int32_t value);
  int (*reserved15)(IStepProgressor* self);  // not called by the system
  int (*put_position)(IStepProgressor* self, int32_t value);
} IStepProgressorVtbl;
struct IStepProgressor {
  const IStepProgressorVtbl* vtbl;
};

// ITrackCancel: a caller's cancel tracker (the host's; slots without a use here are reserved).
typedef struct ITrackCancelVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(ITrackCancel* self, const GUID* iid, void** out);
  int (*add_ref)(ITrackCancel* self);
  int (*release)(ITrackCancel* self);
  int (*reserved5)(ITrackCancel* self);  // not called by the system
  int (*reserved6)(ITrackCancel* self);  // not called by the system
  int (*reserved7)(ITrackCancel* self);  // not called by the system
  // The display is handed out only as IUnknown. To move it the caller must ask it for
  // IID_IStepProgressor, and has to be prepared for a display that does not offer that interface.
  int (*get_progressor)(ITrackCancel* self, IUnknown** progressor);
  int (*reserved9)(ITrackCancel* self);   // not called by the system
  int (*reserved10)(ITrackCancel* self);  // not called by the system
  // The decision is in *go_on; the return value only says whether the tracker could be asked. A
  // long loop has to call this itself at intervals, since nothing interrupts it from outside.
  int (*query_continue)(ITrackCancel* self, int32_t* go_on);
} ITrackCancelVtbl;
struct ITrackCancel {
  const ITrackCancelVtbl* vtbl;
};

// ---- Call forms ----

inline int ILocate_query_interface(ILocate* self, const GUID* iid, void** out) {
  // Every call form passes the interface pointer twice: once to find the table and once as the
  // first argument, so that both surely name the same interface. None of them checks self or the
  // slot for null, records an error or changes the result; the caller does that.
  return self->vtbl->query_interface(self, iid, out);
}
// The number returned is a status, 0 from the shared machinery, and not the new reference count.
// No decision can be based on it.
inline int ILocate_add_ref(ILocate* self) { return self->vtbl->add_ref(self); }
// May free the object when this was the last reference, so neither this pointer nor any other
// interface pointer of the object may be used afterwards unless another reference is held.
inline int ILocate_release(ILocate* self) { return self->vtbl->release(self); }
inline int ILocate_locate(ILocate* self, int count, const LE_INPUT_DESC* descriptions, void** values) {
  return self->vtbl->locate(self, count, descriptions, values);
}
inline int ILocate_get_next_result(ILocate* self, void** outputs, int16_t* indicators) {
  return self->vtbl->get_next_result(self, outputs, indicators);
}
// The twelve arguments are passed on in unchanged order; input_callback closes the input group and
// output_callback the output group. Keep wrapper and slot in step when either is edited, as the
// many pointer arguments hide a mistake.
inline int ILocate_batch_locate(ILocate* self, LE_INSTANCE* instance, void* batch, int input_count,
                                const LE_INPUT_DESC* input_descriptions, void** inputs,
                                LE_INPUT_CALLBACK input_callback, int output_count,
                                const LE_INPUT_DESC* output_definitions, void** outputs, int16_t* output_indicators,
                                LE_OUTPUT_CALLBACK output_callback) {
  return self->vtbl->batch_locate(self, instance, batch, input_count, input_descriptions, inputs, input_callback,
                                  output_count, output_definitions, outputs, output_indicators, output_callback);
}
inline int ILocate_describe_input(ILocate* self, int* count, char*** names, char*** aliases, int32_t** required,
                                  int32_t** sizes) {
  return self->vtbl->describe_input(self, count, names, aliases, required, sizes);
}
inline int ILocate_free_input_descriptions(ILocate* self, int count, char** names, char** aliases, int32_t* required,
                                           int32_t* sizes) {
  return self->vtbl->free_input_descriptions(self, count, names, aliases, required, sizes);
}
inline int ILocate_describe_output(ILocate* self, int* count, TZ_COLUMN_DEF** definitions) {
  return self->vtbl->describe_output(self, count, definitions);
}
inline int ILocate_free_output_descriptions(ILocate* self, TZ_COLUMN_DEF* definitions) {
  return self->vtbl->free_output_descriptions(self, definitions);
}
inline int ILocate_describe_shape_parameters(ILocate* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                             int32_t* is_measured) {
  return self->vtbl->describe_shape_parameters(self, shape_type, coordref, is_3d, is_measured);
}
inline int ILocate_set_property(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return self->vtbl->set_property(self, instance, count, properties);
}
inline int ILocate_init(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return self->vtbl->init(self, instance, count, properties);
}
inline int ILocate_validate(ILocate* self) { return self->vtbl->validate(self); }
inline int ILocate_reusable(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return self->vtbl->reusable(self, instance, count, properties);
}

// An IReverseLocate pointer must come from a query for IID_IReverseLocate. Casting an ILocate
// pointer would keep the ILocate table, and slot 5 would then run locate with the wrong arguments.
inline int IReverseLocate_query_interface(IReverseLocate* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IReverseLocate_add_ref(IReverseLocate* self) { return self->vtbl->add_ref(self); }
inline int IReverseLocate_release(IReverseLocate* self) { return self->vtbl->release(self); }
inline int IReverseLocate_reverse_locate(IReverseLocate* self, LE_SHAPE* shape, int32_t intersection) {
  return self->vtbl->reverse_locate(self, shape, intersection);
}
inline int IReverseLocate_reverse_get_next_result(IReverseLocate* self, LE_SHAPE* shape, char*** texts) {
  return self->vtbl->reverse_get_next_result(self, shape, texts);
}

inline int ILocatorFactory_query_interface(ILocatorFactory* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ILocatorFactory_add_ref(ILocatorFactory* self) { return self->vtbl->add_ref(self); }
inline int ILocatorFactory_release(ILocatorFactory* self) { return self->vtbl->release(self); }
inline int ILocatorFactory_define_locator(ILocatorFactory* self, LE_INSTANCE* instance, int count,
                                          LE_PROPERTY** properties, const char* name) {
  return self->vtbl->define_locator(self, instance, count, properties, name);
}
inline int ILocatorFactory_delete_locator(ILocatorFactory* self, LE_INSTANCE* instance, int count,
                                          LE_PROPERTY** properties, const char* name) {
  return self->vtbl->delete_locator(self, instance, count, properties, name);
}
// Differs from the two forms above only in the slot it names, so a copy made for a new operation
// must have that name changed.
inline int ILocatorFactory_refresh_locator(ILocatorFactory* self, LE_INSTANCE* instance, int count,
                                           LE_PROPERTY** properties, const char* name) {
  return self->vtbl->refresh_locator(self, instance, count, properties, name);
}

// The second factory interface has a table of its own rather than more slots on the first, so a
// caller finds out through this query whether a factory supports renaming, copying and
// permissions.
inline int ILocatorFactory2_query_interface(ILocatorFactory2* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ILocatorFactory2_add_ref(ILocatorFactory2* self) { return self->vtbl->add_ref(self); }
inline int ILocatorFactory2_release(ILocatorFactory2* self) { return self->vtbl->release(self); }
inline int ILocatorFactory2_rename_locator(ILocatorFactory2* self, LE_INSTANCE* instance, int count,
                                           LE_PROPERTY** properties, const char* new_name) {
  return self->vtbl->rename_locator(self, instance, count, properties, new_name);
}
inline int ILocatorFactory2_copy_locator(ILocatorFactory2* self, LE_INSTANCE* instance, int count1,
                                         LE_PROPERTY** properties1, int count2, LE_PROPERTY** properties2) {
  return self->vtbl->copy_locator(self, instance, count1, properties1, count2, properties2);
}
inline int ILocatorFactory2_grant_or_revoke_locator_permissions(ILocatorFactory2* self, LE_INSTANCE* instance,
                                                                int count, LE_PROPERTY** properties, int32_t grant,
                                                                const char* user) {
  return self->vtbl->grant_or_revoke_locator_permissions(self, instance, count, properties, grant, user);
}

inline int IACG_query_interface(IACG* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IACG_add_ref(IACG* self) { return self->vtbl->add_ref(self); }
inline int IACG_release(IACG* self) { return self->vtbl->release(self); }
inline int IACG_init(IACG* self, LE_INSTANCE* instance, void* zolk_lib, IStorage* storage, int count,
                     LE_PROPERTY** properties) {
  return self->vtbl->init(self, instance, zolk_lib, storage, count, properties);
}
inline int IACG_get_shape_parameters(IACG* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                     int32_t* is_measured) {
  return self->vtbl->get_shape_parameters(self, shape_type, coordref, is_3d, is_measured);
}
inline int IACG_return_candidate_len(IACG* self, int32_t intersection, int16_t* length) {
  return self->vtbl->return_candidate_len(self, intersection, length);
}
inline int IACG_query(IACG* self, int32_t intersection, void* match_key, void* match_preferences) {
  return self->vtbl->query(self, intersection, match_key, match_preferences);
}
inline int IACG_get_next_candidate(IACG* self, char** candidate) {
  return self->vtbl->get_next_candidate(self, candidate);
}
// candidate is const here although get_next_candidate gave it as char*: this step only reads it.
inline int IACG_get_candidate_parameters(IACG* self, const char* candidate, LE_SHAPE* shape, int32_t* reference_id,
                                         int32_t* at_end) {
  return self->vtbl->get_candidate_parameters(self, candidate, shape, reference_id, at_end);
}
inline int IACG_close_query_result(IACG* self) { return self->vtbl->close_query_result(self); }
inline int IACG_reusable(IACG* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return self->vtbl->reusable(self, instance, count, properties);
}
inline int IACG_update_properties(IACG* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return self->vtbl->update_properties(self, instance, count, properties);
}
inline int IACG_batch_start(IACG* self) { return self->vtbl->batch_start(self); }
inline int IACG_batch_finish(IACG* self) { return self->vtbl->batch_finish(self); }
inline int IACG_validate(IACG* self) { return self->vtbl->validate(self); }

// All names share C linkage, which allows no overloading; the interface name in front is what
// keeps the many query_interface, add_ref and release forms apart.
inline int IReverseACG_query_interface(IReverseACG* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IReverseACG_add_ref(IReverseACG* self) { return self->vtbl->add_ref(self); }
inline int IReverseACG_release(IReverseACG* self) { return self->vtbl->release(self); }
inline int IReverseACG_reverse_query(IReverseACG* self, double x, double y, double tolerance, int32_t intersection,
                                     void* match_preferences) {
  return self->vtbl->reverse_query(self, x, y, tolerance, intersection, match_preferences);
}
inline int IReverseACG_get_next_reverse_candidate(IReverseACG* self, char** candidate, LE_SHAPE* shape,
                                                  int32_t* reference_id) {
  return self->vtbl->get_next_reverse_candidate(self, candidate, shape, reference_id);
}
// Named after its own slot and not after IACG's close_query_result, so the wrong close cannot be
// picked by passing another pointer type: self would not convert.
inline int IReverseACG_close_reverse_query_result(IReverseACG* self) {
  return self->vtbl->close_reverse_query_result(self);
}

inline int IExprEval_query_interface(IExprEval* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IExprEval_add_ref(IExprEval* self) { return self->vtbl->add_ref(self); }
inline int IExprEval_release(IExprEval* self) { return self->vtbl->release(self); }
inline int IExprEval_init(IExprEval* self, int count, LE_PROPERTY** properties) {
  return self->vtbl->init(self, count, properties);
}
inline int IExprEval_evaluate(IExprEval* self, const char* expression, TZ_COLUMN_DEF* definition, void** value) {
  return self->vtbl->evaluate(self, expression, definition, value);
}

inline int IQueryEngine_query_interface(IQueryEngine* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IQueryEngine_add_ref(IQueryEngine* self) { return self->vtbl->add_ref(self); }
inline int IQueryEngine_release(IQueryEngine* self) { return self->vtbl->release(self); }
inline int IQueryEngine_init(IQueryEngine* self, LE_INSTANCE* instance, int table_count, char** tables,
                             int column_count, char** columns, int count, LE_PROPERTY** properties) {
  return self->vtbl->init(self, instance, table_count, tables, column_count, columns, count, properties);
}
inline int IQueryEngine_update_properties(IQueryEngine* self, LE_INSTANCE* instance, int count,
                                          LE_PROPERTY** properties) {
  return self->vtbl->update_properties(self, instance, count, properties);
}
// The argument is passed on as it comes, null included; what a missing where text means is decided
// by the engine behind the table.
inline int IQueryEngine_select(IQueryEngine* self, const char* where) { return self->vtbl->select(self, where); }
inline int IQueryEngine_insert(IQueryEngine* self) { return self->vtbl->insert(self); }
inline int IQueryEngine_update(IQueryEngine* self, const char* where) { return self->vtbl->update(self, where); }
inline int IQueryEngine_execute(IQueryEngine* self) { return self->vtbl->execute(self); }
inline int IQueryEngine_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  return self->vtbl->describe(self, count, definitions);
}
inline int IQueryEngine_free_descriptions(IQueryEngine* self, TZ_COLUMN_DEF* definitions) {
  return self->vtbl->free_descriptions(self, definitions);
}
inline int IQueryEngine_get_shape_parameters(IQueryEngine* self, int32_t* shape_type, LE_COORDREF* coordref,
                                             int32_t* is_3d, int32_t* is_measured) {
  return self->vtbl->get_shape_parameters(self, shape_type, coordref, is_3d, is_measured);
}
inline int IQueryEngine_fetch(IQueryEngine* self) { return self->vtbl->fetch(self); }
inline int IQueryEngine_get_value(IQueryEngine* self, int16_t column, void** value) {
  return self->vtbl->get_value(self, column, value);
}
inline int IQueryEngine_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  return self->vtbl->get_string_value(self, column, buffer, size);
}
inline int IQueryEngine_set_value(IQueryEngine* self, int16_t column, void* value) {
  return self->vtbl->set_value(self, column, value);
}
// Closes the current statement or result and is not a release: the reference the caller holds
// stays and has to be given up separately.
inline int IQueryEngine_close(IQueryEngine* self) { return self->vtbl->close(self); }
inline int IQueryEngine_batch_start(IQueryEngine* self) { return self->vtbl->batch_start(self); }
inline int IQueryEngine_batch_finish(IQueryEngine* self) { return self->vtbl->batch_finish(self); }

inline int IDynamicQE_query_interface(IDynamicQE* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IDynamicQE_add_ref(IDynamicQE* self) { return self->vtbl->add_ref(self); }
inline int IDynamicQE_release(IDynamicQE* self) { return self->vtbl->release(self); }
inline int IDynamicQE_register_clause(IDynamicQE* self, const char* clause_id, const char* where, int count,
                                      const LE_INPUT_DESC* descriptions, void** values) {
  return self->vtbl->register_clause(self, clause_id, where, count, descriptions, values);
}
inline int IDynamicQE_select_by_clause_id(IDynamicQE* self, const char* clause_id) {
  return self->vtbl->select_by_clause_id(self, clause_id);
}

inline int IReverseQE_query_interface(IReverseQE* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IReverseQE_add_ref(IReverseQE* self) { return self->vtbl->add_ref(self); }
inline int IReverseQE_release(IReverseQE* self) { return self->vtbl->release(self); }
// The call form has a shorter name than its slot, select_with_spatial_constraint. Search for both
// names when changing the operation.
inline int IReverseQE_select(IReverseQE* self, LE_SHAPE* shape, int32_t method, const char* where) {
  return self->vtbl->select_with_spatial_constraint(self, shape, method, where);
}

inline int IDeleteRecords_query_interface(IDeleteRecords* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IDeleteRecords_add_ref(IDeleteRecords* self) { return self->vtbl->add_ref(self); }
inline int IDeleteRecords_release(IDeleteRecords* self) { return self->vtbl->release(self); }
inline int IDeleteRecords_delete_records(IDeleteRecords* self, const char* where) {
  return self->vtbl->delete_records(self, where);
}

inline int IVersionCtl_query_interface(IVersionCtl* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IVersionCtl_add_ref(IVersionCtl* self) { return self->vtbl->add_ref(self); }
inline int IVersionCtl_release(IVersionCtl* self) { return self->vtbl->release(self); }
inline int IVersionCtl_set_state_by_version_name(IVersionCtl* self, const char* version) {
  return self->vtbl->set_state_by_version_name(self, version);
}
inline int IVersionCtl_set_state_by_id(IVersionCtl* self, int64_t state_id) {
  return self->vtbl->set_state_by_id(self, state_id);
}

inline int IDBEnv_query_interface(IDBEnv* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IDBEnv_add_ref(IDBEnv* self) { return self->vtbl->add_ref(self); }
inline int IDBEnv_release(IDBEnv* self) { return self->vtbl->release(self); }
inline int IDBEnv_init(IDBEnv* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                       const char* workspace) {
  return self->vtbl->init(self, instance, count, properties, workspace);
}
inline int IDBEnv_update_connection(IDBEnv* self, LE_INSTANCE* instance) {
  return self->vtbl->update_connection(self, instance);
}
inline int IDBEnv_table_describe(IDBEnv* self, const char* table, int16_t* count, TZ_COLUMN_DEF** definitions) {
  return self->vtbl->table_describe(self, table, count, definitions);
}
inline int IDBEnv_free_descriptions(IDBEnv* self, TZ_COLUMN_DEF* definitions) {
  return self->vtbl->free_descriptions(self, definitions);
}
inline int IDBEnv_table_create(IDBEnv* self, const char* table, int16_t count, const TZ_COLUMN_DEF* definitions) {
  return self->vtbl->table_create(self, table, count, definitions);
}
inline int IDBEnv_table_delete(IDBEnv* self, const char* table) { return self->vtbl->table_delete(self, table); }
inline int IDBEnv_table_create_index(IDBEnv* self, const char* table, const char* column, const char* index,
                                     const char* parameters) {
  return self->vtbl->table_create_index(self, table, column, index, parameters);
}
inline int IDBEnv_table_delete_index(IDBEnv* self, const char* table, const char* index) {
  return self->vtbl->table_delete_index(self, table, index);
}
inline int IDBEnv_table_parse_qualified_name(IDBEnv* self, const char* name, char* database, char* owner, char* table,
                                             char* column, int32_t is_column) {
  return self->vtbl->table_parse_qualified_name(self, name, database, owner, table, column, is_column);
}
inline int IDBEnv_table_make_qualified_name(IDBEnv* self, const char* database, const char* owner, const char* table,
                                            const char* column, char* name) {
  return self->vtbl->table_make_qualified_name(self, database, owner, table, column, name);
}
inline int IDBEnv_return_query_engine(IDBEnv* self, int count, LE_PROPERTY** properties, IQueryEngine** engine) {
  return self->vtbl->return_query_engine(self, count, properties, engine);
}
inline int IDBEnv_start_transaction(IDBEnv* self) { return self->vtbl->start_transaction(self); }
inline int IDBEnv_commit_transaction(IDBEnv* self) { return self->vtbl->commit_transaction(self); }
inline int IDBEnv_rollback_transaction(IDBEnv* self) { return self->vtbl->rollback_transaction(self); }
inline int IDBEnv_table_create_composite_index(IDBEnv* self, const char* table, int16_t count, char** columns,
                                               const char* index, const char* parameters) {
  return self->vtbl->table_create_composite_index(self, table, count, columns, index, parameters);
}
// The form is called grant_table_permissions, in the plural, but the slot grant_table_permission,
// so a search for one exact name finds only one of them.
inline int IDBEnv_grant_table_permissions(IDBEnv* self, const char* table, int32_t grant, int32_t permission,
                                          const char* user) {
  return self->vtbl->grant_table_permission(self, table, grant, permission, user);
}
inline int IDBEnv_table_reset_content(IDBEnv* self, const char* table) {
  return self->vtbl->table_reset_content(self, table);
}
// Reaches slot 22, the last of the IDBEnv table. A table built before that slot was added ends at
// 21, so this form may only be used on an environment whose table has the entry.
inline int IDBEnv_table_rename(IDBEnv* self, const char* table, const char* new_name) {
  return self->vtbl->table_rename(self, table, new_name);
}

inline int IStorageManager_query_interface(IStorageManager* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IStorageManager_add_ref(IStorageManager* self) { return self->vtbl->add_ref(self); }
inline int IStorageManager_release(IStorageManager* self) { return self->vtbl->release(self); }
inline int IStorageManager_open_storage(IStorageManager* self, const char* name, int32_t mode, IStorage** storage) {
  return self->vtbl->open_storage(self, name, mode, storage);
}
inline int IStorageManager_delete_storage(IStorageManager* self, const char* name) {
  return self->vtbl->delete_storage(self, name);
}
inline int IStorageManager_rename_storage(IStorageManager* self, const char* name, const char* new_name) {
  return self->vtbl->rename_storage(self, name, new_name);
}
inline int IStorageManager_grant_permission(IStorageManager* self, const char* name, int32_t grant, int32_t permission,
                                            const char* user) {
  return self->vtbl->grant_permission(self, name, grant, permission, user);
}

inline int IStorage_query_interface(IStorage* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IStorage_add_ref(IStorage* self) { return self->vtbl->add_ref(self); }
inline int IStorage_release(IStorage* self) { return self->vtbl->release(self); }
inline int IStorage_open_file(IStorage* self, const char* name, const char* mode, ISequentialFile** file) {
  return self->vtbl->open_file(self, name, mode, file);
}
inline int IStorage_open_storage(IStorage* self, const char* name, const char* mode, IStorage** storage) {
  return self->vtbl->open_storage(self, name, mode, storage);
}
inline int IStorage_get_first(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  return self->vtbl->get_first(self, type, size, name, name_size);
}
inline int IStorage_get_next(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  return self->vtbl->get_next(self, type, size, name, name_size);
}
// Passes on the address of the id, so a value the storage writes there reaches the caller's own
// variable.
inline int IStorage_open_file_by_id(IStorage* self, int32_t* file_id, const char* mode, ISequentialFile** file) {
  return self->vtbl->open_file_by_id(self, file_id, mode, file);
}
inline int IStorage_close(IStorage* self) { return self->vtbl->close(self); }

inline int IStorageImpl_query_interface(IStorageImpl* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IStorageImpl_add_ref(IStorageImpl* self) { return self->vtbl->add_ref(self); }
inline int IStorageImpl_release(IStorageImpl* self) { return self->vtbl->release(self); }
inline int IStorageImpl_init(IStorageImpl* self, IDBEnv* environment, IStorageImpl* parent,
                             ISequentialFile* parent_file, const char* name, const char* mode) {
  return self->vtbl->init(self, environment, parent, parent_file, name, mode);
}
inline int IStorageImpl_open_storage_by_id(IStorageImpl* self, int32_t* file_id, const char* mode, IStorage** storage) {
  return self->vtbl->open_storage_by_id(self, file_id, mode, storage);
}
// The slot behind this form is describe_file_type_by_id; the form's name leaves out the word type.
inline int IStorageImpl_describe_file_by_id(IStorageImpl* self, int32_t file_id, int32_t* type, char* name,
                                            int name_size) {
  return self->vtbl->describe_file_type_by_id(self, file_id, type, name, name_size);
}
inline int IStorageImpl_close_by_id(IStorageImpl* self, int32_t file_id) {
  return self->vtbl->close_by_id(self, file_id);
}
inline int IStorageImpl_get_file_size(IStorageImpl* self, int32_t file_id, FSIZE* size) {
  return self->vtbl->get_file_size(self, file_id, size);
}
inline int IStorageImpl_update_file_size(IStorageImpl* self, int32_t file_id, FSIZE size) {
  return self->vtbl->update_file_size(self, file_id, size);
}
inline int IStorageImpl_get_max_segment_size(IStorageImpl* self, int32_t file_id, int32_t* size) {
  return self->vtbl->get_max_segment_size(self, file_id, size);
}
inline int IStorageImpl_read_segment(IStorageImpl* self, int32_t file_id, int32_t* size, void* buffer) {
  return self->vtbl->read_segment(self, file_id, size, buffer);
}
// The wrapper cannot check the buffer against the file, as neither size is known here.
inline int IStorageImpl_read_all(IStorageImpl* self, int32_t file_id, void* buffer) {
  return self->vtbl->read_all(self, file_id, buffer);
}
inline int IStorageImpl_write_segment(IStorageImpl* self, int32_t file_id, const void* buffer, int32_t size) {
  return self->vtbl->write_segment(self, file_id, buffer, size);
}
inline int IStorageImpl_update_header(IStorageImpl* self, const void* header, int32_t size) {
  return self->vtbl->update_header(self, header, size);
}
inline int IStorageImpl_get_header(IStorageImpl* self, ISequentialFile** header) {
  return self->vtbl->get_header(self, header);
}

inline int ISequentialFile_query_interface(ISequentialFile* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ISequentialFile_add_ref(ISequentialFile* self) { return self->vtbl->add_ref(self); }
inline int ISequentialFile_release(ISequentialFile* self) { return self->vtbl->release(self); }
inline int ISequentialFile_init(ISequentialFile* self, const char* name, const char* mode) {
  return self->vtbl->init(self, name, mode);
}
inline int ISequentialFile_read(ISequentialFile* self, void* buffer, int32_t size, int32_t count) {
  return self->vtbl->read(self, buffer, size, count);
}
inline int ISequentialFile_write(ISequentialFile* self, const void* buffer, int32_t size, int32_t count) {
  return self->vtbl->write(self, buffer, size, count);
}
inline int ISequentialFile_read_byte(ISequentialFile* self, unsigned char* byte) {
  return self->vtbl->read_byte(self, byte);
}
inline int ISequentialFile_get_size(ISequentialFile* self, FSIZE* size) { return self->vtbl->get_size(self, size); }
inline int ISequentialFile_flush(ISequentialFile* self) { return self->vtbl->flush(self); }
// Together with read, this lets a caller choose read sizes that suit the file, instead of assuming
// a fixed block length.
inline int ISequentialFile_get_buf_size(ISequentialFile* self, int32_t* size) {
  return self->vtbl->get_buf_size(self, size);
}
inline int ISequentialFile_get_pos(ISequentialFile* self, FSIZE* position) {
  return self->vtbl->get_pos(self, position);
}
inline int ISequentialFile_close(ISequentialFile* self) { return self->vtbl->close(self); }

// The file's two interfaces share one reference count, but every successful query adds to it, so
// the pointer gained here needs its own release besides the one for ISequentialFile.
inline int IRandomAccessFile_query_interface(IRandomAccessFile* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IRandomAccessFile_add_ref(IRandomAccessFile* self) { return self->vtbl->add_ref(self); }
inline int IRandomAccessFile_release(IRandomAccessFile* self) { return self->vtbl->release(self); }
inline int IRandomAccessFile_seek(IRandomAccessFile* self, FSIZE position, int32_t origin) {
  return self->vtbl->seek(self, position, origin);
}

inline int IMemFile_query_interface(IMemFile* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IMemFile_add_ref(IMemFile* self) { return self->vtbl->add_ref(self); }
inline int IMemFile_release(IMemFile* self) { return self->vtbl->release(self); }
inline int IMemFile_get_memory_ptr(IMemFile* self, void** memory, FSIZE* size) {
  return self->vtbl->get_memory_ptr(self, memory, size);
}
inline int IMemFile_reserve_memory(IMemFile* self, FSIZE size) { return self->vtbl->reserve_memory(self, size); }

inline int ILRUNodeClient_query_interface(ILRUNodeClient* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ILRUNodeClient_add_ref(ILRUNodeClient* self) { return self->vtbl->add_ref(self); }
inline int ILRUNodeClient_release(ILRUNodeClient* self) { return self->vtbl->release(self); }
inline int ILRUNodeClient_set_lru_info(ILRUNodeClient* self, void* lru_info) {
  return self->vtbl->set_lru_info(self, lru_info);
}
inline int ILRUNodeClient_free_memory(ILRUNodeClient* self, int32_t requested, int32_t* freed) {
  return self->vtbl->free_memory(self, requested, freed);
}

inline int IBooster_query_interface(IBooster* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IBooster_add_ref(IBooster* self) { return self->vtbl->add_ref(self); }
inline int IBooster_release(IBooster* self) { return self->vtbl->release(self); }
inline int IBooster_load(IBooster* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IStorage* storage,
                         const char* name) {
  return self->vtbl->load(self, instance, count, properties, storage, name);
}
inline int IBooster_describe(IBooster* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  return self->vtbl->describe(self, count, definitions);
}
inline int IBooster_free_descriptions(IBooster* self, TZ_COLUMN_DEF* definitions) {
  return self->vtbl->free_descriptions(self, definitions);
}
inline int IBooster_get_shape_parameters(IBooster* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                         int32_t* is_measured) {
  return self->vtbl->get_shape_parameters(self, shape_type, coordref, is_3d, is_measured);
}
inline int IBooster_execute(IBooster* self, void* parsed_where, void** result) {
  return self->vtbl->execute(self, parsed_where, result);
}
// Answers -4 once the result has no more rows; the handle stays valid until free_result.
inline int IBooster_fetch(IBooster* self, void* result) { return self->vtbl->fetch(self, result); }
inline int IBooster_get_string_value(IBooster* self, void* result, int16_t column, char* buffer, int size) {
  return self->vtbl->get_string_value(self, result, column, buffer, size);
}
inline int IBooster_get_value(IBooster* self, void* result, int16_t column, void** value) {
  return self->vtbl->get_value(self, result, column, value);
}
inline int IBooster_free_result(IBooster* self, void* result) { return self->vtbl->free_result(self, result); }
inline int IBooster_get_mappings(IBooster* self, int count, char** columns, void** mappings) {
  return self->vtbl->get_mappings(self, count, columns, mappings);
}
inline int IBooster_free_mappings(IBooster* self, void* mappings) { return self->vtbl->free_mappings(self, mappings); }
inline int IBooster_is_usable(IBooster* self, const char* text, int32_t* usable) {
  return self->vtbl->is_usable(self, text, usable);
}
inline int IBooster_get_name(IBooster* self, char* buffer, int size) {
  return self->vtbl->get_name(self, buffer, size);
}

inline int IBoosterCreate_query_interface(IBoosterCreate* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IBoosterCreate_add_ref(IBoosterCreate* self) { return self->vtbl->add_ref(self); }
inline int IBoosterCreate_release(IBoosterCreate* self) { return self->vtbl->release(self); }
inline int IBoosterCreate_init(IBoosterCreate* self, LE_INSTANCE* instance, const char* name, const char* signature,
                               int sort_count, char** sort_columns, int table_count, char** tables, const char* tail,
                               const char* join_clause, const char* split) {
  return self->vtbl->init(self, instance, name, signature, sort_count, sort_columns, table_count, tables, tail,
                          join_clause, split);
}
// Calls the slot named create_index; the form is named only create. Its arguments have types that
// all differ from their neighbours, so a wrong order is refused by the compiler.
inline int IBoosterCreate_create(IBoosterCreate* self, IStorage* storage, IQueryEngine* source, IDBEnv* environment,
                                 int count, LE_PROPERTY** properties) {
  return self->vtbl->create_index(self, storage, source, environment, count, properties);
}

inline int IBoosterQE_query_interface(IBoosterQE* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IBoosterQE_add_ref(IBoosterQE* self) { return self->vtbl->add_ref(self); }
inline int IBoosterQE_release(IBoosterQE* self) { return self->vtbl->release(self); }
inline int IBoosterQE_set_booster(IBoosterQE* self, IBooster* booster) {
  return self->vtbl->set_booster(self, booster);
}

inline int IRow_query_interface(IRow* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IRow_add_ref(IRow* self) { return self->vtbl->add_ref(self); }
inline int IRow_release(IRow* self) { return self->vtbl->release(self); }
inline int IRow_get_value(IRow* self, int16_t column, void** value) {
  return self->vtbl->get_value(self, column, value);
}
inline int IRow_set_value(IRow* self, int16_t column, void* value) {
  return self->vtbl->set_value(self, column, value);
}
inline int IRow_get_fields(IRow* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  return self->vtbl->get_fields(self, count, definitions);
}
// The narrowing of size to int16_t happens at the call of this form, before the table is reached,
// so the implementation cannot see that a larger value was meant.
inline int IRow_get_string_value(IRow* self, int16_t column, char* buffer, int16_t size) {
  return self->vtbl->get_string_value(self, column, buffer, size);
}

inline int ITzeRow_query_interface(ITzeRow* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ITzeRow_add_ref(ITzeRow* self) { return self->vtbl->add_ref(self); }
inline int ITzeRow_release(ITzeRow* self) { return self->vtbl->release(self); }
inline int ITzeRow_init(ITzeRow* self, LE_INSTANCE* instance, int16_t set_count, const int16_t* counts,
                        const TZ_COLUMN_DEF* const* definitions) {
  return self->vtbl->init(self, instance, set_count, counts, definitions);
}
inline int ITzeRow_init_on_desc(ITzeRow* self, LE_INSTANCE* instance, int16_t count,
                                const LE_INPUT_DESC* descriptions) {
  return self->vtbl->init_on_desc(self, instance, count, descriptions);
}
inline int ITzeRow_copy_from_irow(ITzeRow* self, IRow* source, int16_t first) {
  return self->vtbl->copy_from_irow(self, source, first);
}
inline int ITzeRow_copy_from_irow_no_check(ITzeRow* self, IRow* source, int16_t first, int16_t count) {
  return self->vtbl->copy_from_irow_no_check(self, source, first, count);
}
inline int ITzeRow_init_on_stream(ITzeRow* self, LE_INSTANCE* instance, TZ_STREAM* stream) {
  return self->vtbl->init_on_stream(self, instance, stream);
}
// This form and the output form below take the same arguments; choosing the wrong one compiles and
// binds the row in the opposite direction.
inline int ITzeRow_bind_to_stream_as_input(ITzeRow* self, TZ_STREAM* stream) {
  return self->vtbl->bind_to_stream_as_input(self, stream);
}
inline int ITzeRow_bind_to_stream_as_output(ITzeRow* self, TZ_STREAM* stream) {
  return self->vtbl->bind_to_stream_as_output(self, stream);
}
inline int ITzeRow_get_value_direct(ITzeRow* self, int16_t column, void** value) {
  return self->vtbl->get_value_direct(self, column, value);
}
inline int ITzeRow_get_indicators_direct(ITzeRow* self, int16_t** indicators) {
  return self->vtbl->get_indicators_direct(self, indicators);
}
inline int ITzeRow_set_value_convert(ITzeRow* self, int16_t column, void* value, const TZ_COLUMN_DEF* definition) {
  return self->vtbl->set_value_convert(self, column, value, definition);
}
inline int ITzeRow_reset_blobs(ITzeRow* self, int32_t ownership) { return self->vtbl->reset_blobs(self, ownership); }

inline int IStepProgressor_query_interface(IStepProgressor* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IStepProgressor_add_ref(IStepProgressor* self) { return self->vtbl->add_ref(self); }
inline int IStepProgressor_release(IStepProgressor* self) { return self->vtbl->release(self); }
// The slot has no descriptive name, and the form keeps it as it stands: the number is the slot's
// index, counted from 0 with the two reserved words.
inline int IStepProgressor_operation7(IStepProgressor* self) { return self->vtbl->operation7(self); }
inline int IStepProgressor_operation9(IStepProgressor* self) { return self->vtbl->operation9(self); }
inline int IStepProgressor_put_min_range(IStepProgressor* self, int32_t value) {
  return self->vtbl->put_min_range(self, value);
}
inline int IStepProgressor_get_min_range(IStepProgressor* self, int32_t* value) {
  return self->vtbl->get_min_range(self, value);
}
inline int IStepProgressor_put_max_range(IStepProgressor* self, int32_t value) {
  return self->vtbl->put_max_range(self, value);
}
inline int IStepProgressor_get_max_range(IStepProgressor* self, int32_t* value) {
  return self->vtbl->get_max_range(self, value);
}
inline int IStepProgressor_put_step_value(IStepProgressor* self, int32_t value) {
  return self->vtbl->put_step_value(self, value);
}
// Sets an absolute position and not a distance, so value should lie within the range set with
// put_min_range and put_max_range.
inline int IStepProgressor_put_position(IStepProgressor* self, int32_t value) {
  return self->vtbl->put_position(self, value);
}

inline int ITrackCancel_query_interface(ITrackCancel* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int ITrackCancel_add_ref(ITrackCancel* self) { return self->vtbl->add_ref(self); }
inline int ITrackCancel_release(ITrackCancel* self) { return self->vtbl->release(self); }
// progressor is only written by the host; start it as null, so that a failing call does not leave
// a pointer without meaning.
inline int ITrackCancel_get_progressor(ITrackCancel* self, IUnknown** progressor) {
  return self->vtbl->get_progressor(self, progressor);
}
// Check the returned code first and read *go_on only after a 0, since a failing tracker may not
// have written it.
inline int ITrackCancel_query_continue(ITrackCancel* self, int32_t* go_on) {
  return self->vtbl->query_continue(self, go_on);
}

}  // extern "C"

import type { ComponentChildren } from 'preact';

export function Dialog(props: {
  title: string;
  onClose?: () => void;
  danger?: boolean;
  children: ComponentChildren;
  footer?: ComponentChildren;
  testId?: string;
}) {
  return (
    <div class="cv-overlay" onClick={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div class={`cv-dialog${props.danger ? ' is-danger' : ''}`} role="dialog" aria-modal="true" data-testid={props.testId}>
        <div class="cv-dialog-head">
          <h2>{props.title}</h2>
          {props.onClose && (
            <button type="button" class="cv-dialog-x" aria-label="close" onClick={props.onClose}>
              ×
            </button>
          )}
        </div>
        <div class="cv-dialog-body">{props.children}</div>
        {props.footer && <div class="cv-dialog-foot">{props.footer}</div>}
      </div>
    </div>
  );
}

export function Switch(props: { label: string; checked: boolean; onToggle(): void; testId?: string }) {
  return (
    <label class="cv-switch" data-testid={props.testId}>
      <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => {
        (e.currentTarget as HTMLInputElement).checked = props.checked;
        props.onToggle();
      }} />
      <span>{props.label}</span>
    </label>
  );
}

export function ProgressBar(props: { percent: number | null; indeterminate: boolean }) {
  return (
    <div class={`cv-progress${props.indeterminate ? ' is-indeterminate' : ''}`} data-percent={props.percent ?? ''}>
      <div class="cv-progress-fill" style={props.indeterminate ? undefined : { width: `${props.percent ?? 0}%` }} />
    </div>
  );
}
